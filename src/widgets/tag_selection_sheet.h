#pragma once

#include "library/tag_names.h"
#include "models/tag.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AppContainer;
class AppLocalizations;
class FlowLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

// The program's one tag picker: every stored tag grouped by category, chips
// to choose and unchoose, a line to create tags. Apply returns the choice
// (initial tags first, then those chosen since, in the order chosen); a
// dismissal returns none. Callers store the result themselves.
class TagSelectionSheet : public QWidget
{
    Q_OBJECT
public:
    TagSelectionSheet(AppContainer &container, TagList initialTags, QString title,
                      QWidget *parent = nullptr);

    // Shows the sheet over `parent`'s window (80 % of its height).
    static QCoro::Task<std::optional<TagList>> show(QWidget *parent, AppContainer &container,
                                                     TagList initialTags, QString title);

    static QString tagDisplayName(const Tag &tag, const AppLocalizations &l10n)
    {
        return TagNames::tagDisplayName(tag, l10n);
    }
    static QString categoryDisplayName(const QString &category, const AppLocalizations &l10n)
    {
        return TagNames::categoryDisplayName(category, l10n);
    }

    const TagList &selectedTags() const { return m_selectedTags; }
    bool isLoading() const { return m_isLoading; }
    const TagNames::TagGroups &tagsByCategory() const { return m_tagsByCategory; }
    QLineEdit *nameField() const { return m_nameField; }
    QLineEdit *categoryField() const { return m_categoryField; }
    QPushButton *applyButton() const { return m_apply; }

    QCoro::Task<void> loadTags();
    void toggleTag(const Tag &tag);
    QCoro::Task<void> addCustomTag();

signals:
    void applied(const TagList &tags);
    void tagsShown();

private:
    void rebuildSections();
    QPushButton *makeChip(const Tag &tag);

    AppContainer &m_container;
    QString m_title;
    TagList m_selectedTags;
    TagNames::TagGroups m_tagsByCategory;
    bool m_isLoading = true;
    QLineEdit *m_categoryField;
    QLineEdit *m_nameField;
    QPushButton *m_apply;
    QStackedWidget *m_body;
    QWidget *m_sections;
    QVBoxLayout *m_sectionsLayout;
};
