#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QPushButton;

// The style a highlight gets from the style sheet.
struct ReaderAnnotationStyleDraft
{
    QString annotationType; // "highlight" (marker) or "underline"
    qint64 colorValue = 0xFFFFEB3B; // ARGB
    QString lineStyle; // "solid" or "dashed"
    QString lineWeight = QStringLiteral("normal");
    QString fillStyle; // "marker" or ""
    double opacity = 1.0;

    friend bool operator==(const ReaderAnnotationStyleDraft &, const ReaderAnnotationStyleDraft &)
        = default;
};

// The sheet that picks a highlight's style ("标记样式"): solid or dashed
// underline or a marker ("荧光笔"), one of eight colours, and a button that
// closes the sheet with the chosen draft.
class ReaderAnnotationStyleSheet : public QWidget
{
    Q_OBJECT
public:
    // The palette, in the order shown.
    static const QList<qint64> &palette();

    ReaderAnnotationStyleSheet(std::optional<ReaderAnnotationStyleDraft> initial,
                               QString submitLabel, QWidget *parent = nullptr);

    // Shows the sheet over `parent`'s window; none when dismissed.
    static QCoro::Task<std::optional<ReaderAnnotationStyleDraft>>
    show(QWidget *parent, std::optional<ReaderAnnotationStyleDraft> initial, QString submitLabel);

    // "solid", "dashed" or "highlight".
    const QString &style() const { return m_style; }
    qint64 colorValue() const { return m_colorValue; }
    void chooseStyle(const QString &style);
    void chooseColor(qint64 color);
    // The draft the button hands back.
    ReaderAnnotationStyleDraft draft() const;

    QPushButton *styleChip(const QString &style) const;
    QPushButton *colorButton(qint64 color) const;
    QPushButton *submitButton() const { return m_submit; }

signals:
    void submitted(const ReaderAnnotationStyleDraft &draft);

private:
    void refresh();

    QString m_style = QStringLiteral("solid");
    qint64 m_colorValue = 0xFFFFEB3B;
    QList<QPushButton *> m_styleChips;
    QList<QPushButton *> m_colorButtons;
    QPushButton *m_submit;
};

Q_DECLARE_METATYPE(ReaderAnnotationStyleDraft)
