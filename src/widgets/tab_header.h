#pragma once

#include <QImage>
#include <QMargins>
#include <QPixmap>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

// The bar over a main tab: a bold title, a rounded search field that takes
// the spare width, then the tab's icon buttons. The tab sets the texts and
// icons and connects the field; the bar holds and places them.
class TabHeader : public QWidget
{
    Q_OBJECT
public:
    struct Look
    {
        QMargins margins;
        int titlePixelSize = 24;
        // The gap between the search field and the first button.
        int searchGap = 16;
    };

    TabHeader(const QString &objectName, const QString &searchObjectName, const Look &look,
              QWidget *parent = nullptr);

    QLabel *title() const { return m_title; }
    QLineEdit *search() const { return m_search; }

    // A flat icon button appended at the bar's end.
    QToolButton *addIconButton(const QString &objectName);
    void addSpacing(int pixels);

    // The field's pill look in the current theme, with a search icon in front.
    void restyleSearch();

    // A tab's column: no margins, this bar on top, then `below` (the tag chip
    // row). The tab adds its body to the returned layout.
    QVBoxLayout *stackOnTop(QWidget *tab, QWidget *below);

private:
    QHBoxLayout *m_layout = nullptr;
    QLabel *m_title = nullptr;
    QLineEdit *m_search = nullptr;
};

// A flat tool button with a pointing hand, named `objectName`.
QToolButton *makeIconButton(QWidget *parent, const QString &objectName);

// The app's logo asset decoded and scaled to `pixels` square; safe on any
// thread. Null without the asset.
QImage scaledLogoAsset(int pixels);

// The logo with rounded corners, `size` points square at `ratio`, from an
// asset scaled by scaledLogoAsset(); without one, the material icon
// `fallbackIcon` on the theme's primary container.
QPixmap roundedLogo(int size, qreal ratio, const QImage &asset, const QString &fallbackIcon);
