/*
 * Shows one catalog book as a pushed page: a scrolling body with cover, texts, info chips and a
 * preview area, above a download button that stays in view. The constructor builds everything from
 * the card and then starts loadPreview, which fetches the table of contents and a chapter through
 * the shared client. Its result goes to showPreview, which swaps the busy indicator for the
 * contents, or for a message where a request failed. Downloading itself is left to the callback
 * given by the caller.
 */
#include "screens/library/remote_epub/remote_epub_book_detail_screen.h"

#include "l10n/app_localizations.h"
#include "library/remote_epub_presentation.h"
#include "screens/library/remote_epub/remote_epub_widgets.h"
#include "services/remote_epub_catalog_client.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/app_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/progress_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

namespace {

// "12 pictures": the picture pages of a book of pictures.
QString picturesText(const AppLocalizations &l10n, qint64 count)
{
    return count == 1 ? l10n.pick(u"1 picture", u"1 幅图")
                      : l10n.pick(u"%1 pictures", u"%1 幅图").arg(count);
}

// Plain text cut to a number of lines, the last one ending in an ellipsis.
class ClampedText : public QLabel
{
public:
    ClampedText(const QString &text, int maxLines, QWidget *parent)
        : QLabel(text, parent)
        , m_maxLines(maxLines)
    {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    }
    int heightForWidth(int width) const override
    {
        // The cap is a number of line spacings: with 3 lines of 20 pixels, a text needing 200
        // pixels reports 60, while one needing 40 still reports 40.
        return qMin(QLabel::heightForWidth(width), m_maxLines * fontMetrics().lineSpacing());
    }
    QSize sizeHint() const override
    {
        const QSize hint = QLabel::sizeHint();
        return QSize(hint.width(), qMin(hint.height(), m_maxLines * fontMetrics().lineSpacing()));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // QLabel's own painting knows no line limit, so the text is broken into lines and drawn
        // here. The layout object only finds the breaks; the painter draws the pieces.
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        const QFontMetrics metrics = fontMetrics();
        const int width = contentsRect().width();
        QTextLayout layout(text(), font());
        layout.beginLayout();
        int y = 0;
        int lines = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // The width has to be set before textLength is read, because it decides how much text
            // the line takes and where the next one starts.
            line.setLineWidth(width);
            ++lines;
            // The last permitted line takes all the remaining text, not just its own share, so
            // elidedText can tell whether something is cut. A remainder that fits the width comes
            // back unchanged, without an ellipsis. Shorter texts never get here: createLine runs
            // out first and the loop ends.
            if (lines == m_maxLines) {
                const QString rest = text().mid(line.textStart());
                const QString last = metrics.elidedText(rest, Qt::ElideRight, width);
                // drawText with a point expects the baseline, hence the added ascent. With an
                // ascent of 15 and a spacing of 20, the baselines fall at 15, 35 and 55.
                painter.drawText(QPoint(0, y + metrics.ascent()), last);
                break;
            }
            painter.drawText(QPoint(0, y + metrics.ascent()),
                             text().mid(line.textStart(), line.textLength()));
            y += metrics.lineSpacing();
        }
        layout.endLayout();
    }

private:
    int m_maxLines;
};

} // namespace

// The base class is initialised before the members, so card.title is still intact when PushedPage
// reads it. After the move only m_card may be used, as the body does.
RemoteEpubBookDetailScreen::RemoteEpubBookDetailScreen(
    RemoteEpubBookCard card, std::shared_ptr<RemoteEpubCatalogClient> client,
    std::function<void()> onDownload, bool downloading, const AppLocalizations &l10n,
    QWidget *parent)
    : PushedPage(card.title, parent)
    , m_card(std::move(card))
    , m_client(std::move(client))
    , m_onDownload(std::move(onDownload))
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("RemoteEpubBookDetailScreen"));
    const ColorScheme &s = ActiveTheme::scheme();
    QVBoxLayout *layout = pageLayout();

    auto *scroll = new QScrollArea(this);
    // The body follows the viewport's width, so long texts wrap to the page instead of needing the
    // horizontal scroll bar that is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("RemoteEpubDetailBody"));
    scroll->setWidget(body);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);

    auto *head = new QHBoxLayout;
    head->setSpacing(0);
    head->addWidget(new RemoteEpubCover(m_card.title, RemoteEpubBookTile::coverColor(m_card), body),
                    0, Qt::AlignTop);
    head->addSpacing(16);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto *title = new QLabel(m_card.title, body);
    title->setObjectName(QStringLiteral("detailTitle"));
    // QLabel guesses the format by default and would render a title containing tags as markup;
    // plain text shows it literally.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setWeight(QFont::ExtraBold);
    title->setFont(titleFont);
    texts->addWidget(title);
    // An absent author and an empty one are treated alike: neither the label nor its 6-pixel gap
    // is added.
    if (m_card.author && !m_card.author->isEmpty()) {
        texts->addSpacing(6);
        auto *author = new QLabel(*m_card.author, body);
        author->setObjectName(QStringLiteral("detailAuthor"));
        author->setTextFormat(Qt::PlainText);
        author->setProperty("role", QStringLiteral("secondary"));
        texts->addWidget(author);
    }
    texts->addSpacing(10);
    auto *labels = new QWidget(body);
    labels->setObjectName(QStringLiteral("detailLabels"));
    auto *labelFlow = new FlowLayout(labels, 6, 6);
    labelFlow->setContentsMargins(0, 0, 0, 0);
    for (const QString &label : RemoteEpubPresentation::metaLabels(m_card).mid(0, kDetailLabels))
        labelFlow->addWidget(new SmallMetaChip(label, labels));
    texts->addWidget(labels);
    // Takes up the spare height when the cover is taller than the texts, keeping them at the top.
    texts->addStretch(1);
    head->addLayout(texts, 1);
    column->addLayout(head);

    if (m_card.subtitle && !m_card.subtitle->isEmpty()) {
        column->addSpacing(18);
        auto *subtitle = new QLabel(*m_card.subtitle, body);
        subtitle->setObjectName(QStringLiteral("detailSubtitle"));
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setWordWrap(true);
        column->addWidget(subtitle);
    }

    column->addSpacing(24);
    column->addWidget(sectionTitle(l10n.pick(u"Book Info", u"书籍信息"), body));
    auto *info = new QWidget(body);
    info->setObjectName(QStringLiteral("detailInfo"));
    auto *infoFlow = new FlowLayout(info, 8, 8);
    infoFlow->setContentsMargins(0, 0, 0, 0);
    // Only presence is tested, so a chapter count of 0 still gets its chip.
    if (m_card.chapterCount)
        infoFlow->addWidget(new SmallMetaChip(
            QString::number(*m_card.chapterCount) + l10n.pick(u" chapters", u" 章"), info));
    // A book of pictures tells their count rather than "0 words".
    const qint64 pictures = m_card.pictureCount.value_or(0);
    // With 0 words and 12 pictures only the picture chip appears; with 500 words and 3 pictures
    // both do; with 0 words and no picture count "0 words" stays. A missing picture count is taken
    // as 0.
    if (m_card.wordCount && (*m_card.wordCount > 0 || pictures <= 0))
        infoFlow->addWidget(new SmallMetaChip(
            QString::number(*m_card.wordCount) + l10n.pick(u" words", u" 字"), info));
    if (pictures > 0)
        infoFlow->addWidget(new SmallMetaChip(picturesText(l10n, pictures), info));
    if (m_card.ageRange)
        infoFlow->addWidget(new SmallMetaChip(*m_card.ageRange, info));
    column->addWidget(info);

    column->addSpacing(24);
    m_preview = new QWidget(body);
    m_preview->setObjectName(QStringLiteral("detailPreview"));
    m_previewLayout = new QVBoxLayout(m_preview);
    m_previewLayout->setContentsMargins(0, 0, 0, 0);
    m_previewLayout->setSpacing(0);
    // Placeholder until showPreview empties this layout; the m_preview widget itself stays and is
    // refilled.
    m_previewLayout->addWidget(new BusyIndicator(m_preview), 0, Qt::AlignHCenter);
    column->addWidget(m_preview);
    column->addStretch(1);
    layout->addWidget(scroll, 1);

    auto *bar = new QWidget(this);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 8, 16, 16);
    m_download = new QPushButton(l10n.pick(u"Download to Shelf", u"下载到书架"), bar);
    m_download->setObjectName(QStringLiteral("detailDownload"));
    m_download->setCursor(Qt::PointingHandCursor);
    m_download->setEnabled(!downloading);
    if (downloading) {
        // The ring is a plain child of the button, not managed by a layout, so its size and
        // position are set by hand. It takes the place of the download icon.
        auto *ring = new BusyIndicator(m_download);
        ring->setFixedSize(18, 18);
        ring->move(16, 11);
    } else {
        m_download->setIcon(MaterialIcons::icon(QStringLiteral("download"), s.onPrimary, 18));
    }
    connect(m_download, &QPushButton::clicked, this, [this] {
        // The callback may be empty, and calling an empty std::function would throw.
        if (m_onDownload)
            m_onDownload();
    });
    barLayout->addWidget(m_download);
    layout->addWidget(bar);

    // Must come last: a QCoro task runs at once up to its first suspension, and showPreview needs
    // m_preview and its layout. The returned task is dropped, yet the coroutine carries on to its
    // end.
    loadPreview();
}

QLabel *RemoteEpubBookDetailScreen::sectionTitle(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("sectionTitle"));
    QFont font = label->font();
    font.setPixelSize(16);
    font.setWeight(QFont::ExtraBold);
    label->setFont(font);
    // The gap below a heading is part of the label, since the layouts that hold it have a spacing
    // of 0.
    label->setContentsMargins(0, 0, 0, 10);
    return label;
}

QCoro::Task<void> RemoteEpubBookDetailScreen::loadPreview()
{
    // Closing the page does not stop this coroutine. The guarded pointer turns null when the page
    // is destroyed, which is how the code after the requests learns of it.
    QPointer<RemoteEpubBookDetailScreen> self(this);
    // Kept by this task: the page may close while a request runs.
    std::shared_ptr<RemoteEpubCatalogClient> client = m_client;
    // Copied because m_card goes away with the page, while the second request may start after
    // that.
    const QString key = m_card.title;
    std::optional<PreviewData> data;
    try {
        auto tocRequest = client->getToc(key);
        PreviewData loaded;
        loaded.toc = co_await tocRequest;
        // A chapter failure is caught separately so that the table of contents already loaded
        // survives: it is logged, and loaded.chapter stays empty. If the table of contents fails
        // instead, the outer handler is reached, the chapter is never requested and data stays
        // empty.
        try {
            auto chapterRequest = client->getChapter(key);
            loaded.chapter = co_await chapterRequest;
        } catch (const std::exception &error) {
            Logger::log(QStringLiteral("[RemoteEpub][Chapter][Error] ") + errorText(error));
        }
        data = std::move(loaded);
    } catch (const std::exception &) {
        // The table of contents failed: the preview area says so.
    }
    // Between the requests only locals are used, so this one check, placed after the last
    // suspension and before the first use of a member, is enough.
    if (!self)
        co_return;
    showPreview(data);
}

// Handles three outcomes: no data gives a single failure message, data without a chapter gives the
// contents plus a message under the chapter heading, and full data gives both sections.
void RemoteEpubBookDetailScreen::showPreview(const std::optional<PreviewData> &data)
{
    // takeAt passes ownership of the layout item to the caller, but a widget in it still belongs
    // to m_preview, so the two are released separately. Spacing items have no widget.
    while (QLayoutItem *item = m_previewLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const QString failed = m_l10n.pick(u"Preview failed, but you can still try downloading.",
                                       u"预览加载失败，但仍可尝试下载");
    auto addText = [this](const QString &text, const QString &name) {
        auto *label = new QLabel(text, m_preview);
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setProperty("role", QStringLiteral("secondary"));
        m_previewLayout->addWidget(label);
    };
    if (!data) {
        addText(failed, QStringLiteral("previewFailed"));
    } else {
        m_previewLayout->addWidget(
            sectionTitle(m_l10n.pick(u"Table of Contents", u"目录"), m_preview));
        if (data->toc.isEmpty())
            addText(m_l10n.pick(u"No table of contents yet", u"暂无目录"),
                    QStringLiteral("tocEmpty"));
        // Entries past kMaxTocRoots are left out without a notice.
        for (qsizetype i = 0; i < data->toc.size() && i < kMaxTocRoots; ++i)
            m_previewLayout->addWidget(new TocNodeView(data->toc.at(i), 0, m_preview));
        m_previewLayout->addSpacing(24);
        m_previewLayout->addWidget(
            sectionTitle(m_l10n.pick(u"Chapter Preview", u"章节预览"), m_preview));
        if (!data->chapter) {
            addText(failed, QStringLiteral("chapterFailed"));
        } else {
            auto *chapterTitle = new QLabel(data->chapter->title, m_preview);
            chapterTitle->setObjectName(QStringLiteral("chapterTitle"));
            chapterTitle->setTextFormat(Qt::PlainText);
            QFont font = chapterTitle->font();
            font.setBold(true);
            chapterTitle->setFont(font);
            chapterTitle->setWordWrap(true);
            m_previewLayout->addWidget(chapterTitle);
            m_previewLayout->addSpacing(8);
            // A positive count describes the whole book: 12 gives "This book is pictures: 12
            // pictures, without text to preview." When the count is missing or 0, the message
            // speaks of this page alone.
            if (data->chapter->picture) {
                // A picture page has no text to preview: the book is pictures.
                const qint64 count = data->chapter->pictureCount.value_or(0);
                const QString book = m_l10n.pick(u"This book is pictures: %1, without text to "
                                                 u"preview.",
                                                 u"本书是图画书：%1，没有可预览的文字。");
                addText(count > 0 ? book.arg(picturesText(m_l10n, count))
                                  : m_l10n.pick(u"This page is a picture, without text to preview.",
                                                u"此页是一幅图画，没有可预览的文字。"),
                        QStringLiteral("chapterPictures"));
            } else {
                // The HTML is reduced to plain text first, because ClampedText draws its string as
                // it is and would show the tags.
                auto *text = new ClampedText(
                    RemoteEpubPresentation::plainTextFromHtml(data->chapter->html), kPreviewLines,
                    m_preview);
                text->setObjectName(QStringLiteral("chapterText"));
                m_previewLayout->addWidget(text);
            }
        }
    }
    // Set before the signal, so a directly connected slot already finds the flag true. Failed
    // previews end here as well.
    m_previewDone = true;
    emit previewFinished();
}
