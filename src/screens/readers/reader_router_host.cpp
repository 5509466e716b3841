/*
 * Carries out the router's requests with widgets: it asks the two PDF questions in dialogs, shows
 * progress and notices, and pushes reader screens onto the navigator found from the calling
 * widget. That widget is held weakly, since it can be deleted while a coroutine waits, so the
 * methods that need it check it first. Pushed screens are marked with their book's id, which is
 * how openReaderOf finds them again. The free functions at the end build a host and a router for
 * one operation and keep both alive in the coroutine frame until it completes.
 */
#include "screens/readers/reader_router_host.h"

#include "app/app_container.h"
#include "repositories/assistant_event_logger.h"
#include "screens/readers/image_reader_screen.h"
#include "screens/readers/pdf_reader_screen.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "widgets/dialog_result.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The id of the book a pushed reading screen shows.
constexpr char kReaderBookIdProperty[] = "brindovaReaderBookId";

// Returns a reference to one function-local static, created with the default on first use, so a
// setter can replace it for the whole process. A replacement stays until the next one is set.
WidgetReaderRouterHost::ReaderFactory &pdfFactory()
{
    static WidgetReaderRouterHost::ReaderFactory factory =
        [](AppContainer &container, Book book, std::optional<double> jumpToProgress) -> QWidget * {
        return new PdfReaderScreen(container, std::move(book), jumpToProgress);
    };
    return factory;
}

WidgetReaderRouterHost::ReaderFactory &imageFactory()
{
    static WidgetReaderRouterHost::ReaderFactory factory =
        [](AppContainer &container, Book book, std::optional<double> jumpToProgress) -> QWidget * {
        return new ImageReaderScreen(container, std::move(book), jumpToProgress);
    };
    return factory;
}

QLabel *wrappedLabel(const QString &text, QWidget *parent, int pixelSize, bool bold = false)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

// A flat button that holds a title over a subtitle: sized by its inner
// layout (wrapped text included), which a plain push button ignores.
class ListEntryButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override
    {
        return layout() ? layout()->sizeHint() : QPushButton::sizeHint();
    }
    QSize minimumSizeHint() const override
    {
        // The layout's minimum replaces the button's own, which is worked out from the button's
        // text and icon; these entries have neither, as their text is in child labels.
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    int heightForWidth(int width) const override
    {
        // Includes the inner layout's margins, so a subtitle that wraps onto more lines in a
        // narrow dialog gets a taller entry.
        return layout() ? layout()->totalHeightForWidth(width) : QPushButton::heightForWidth(width);
    }
};

} // namespace

void WidgetReaderRouterHost::setPdfReaderFactory(ReaderFactory factory)
{
    // Hosts that exist already pick up the new factory too, since it is looked up at each push. An
    // empty function is allowed and leads to the notice in pushPdfReader.
    pdfFactory() = std::move(factory);
}

void WidgetReaderRouterHost::setImageReaderFactory(ReaderFactory factory)
{
    imageFactory() = std::move(factory);
}

WidgetReaderRouterHost::WidgetReaderRouterHost(QWidget *context, AppContainer &container)
    : m_context(context), m_container(container)
{
}

WidgetReaderRouterHost::~WidgetReaderRouterHost()
{
    // Takes down a progress dialog that is still open when the operation ends early, for example
    // through an exception that unwinds the coroutine holding this host.
    closeBlockingLoadingDialog();
}

bool WidgetReaderRouterHost::isMounted() const
{
    return !m_context.isNull();
}

const AppLocalizations &WidgetReaderRouterHost::localizations() const
{
    return m_container.l10n();
}

QCoro::Task<std::optional<ReaderRouterHost::PdfOpenChoice>> WidgetReaderRouterHost::showPdfOpenChoiceDialog()
{
    if (!m_context)
        co_return std::nullopt;
    const AppLocalizations &l10n = localizations();
    auto *dialog = new QDialog(m_context->window());
    dialog->setObjectName(QStringLiteral("pdfOpenChoiceDialog"));
    dialog->setWindowTitle(l10n.pick(u"First PDF Open", u"首次打开 PDF"));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(16);
    layout->addWidget(wrappedLabel(l10n.pick(u"First PDF Open", u"首次打开 PDF"), dialog, 22));
    layout->addWidget(wrappedLabel(
        l10n.pick(u"PDF can be read directly, or converted to EPUB first for the layout engine. If "
                  u"you keep using PDF, excerpting and reflow features will be limited.",
                  u"PDF 可以直接阅读，也可以先转换成 EPUB 再用排版引擎阅读。继续使用 PDF "
                  u"时，摘录和重排能力会受限。"),
        dialog, 14));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancel = new QPushButton(l10n.pick(u"Cancel", u"取消"), dialog);
    cancel->setObjectName(QStringLiteral("pdfChoiceCancel"));
    cancel->setFlat(true);
    auto *keep = new QPushButton(l10n.pick(u"Keep Using PDF", u"继续使用 PDF"), dialog);
    keep->setObjectName(QStringLiteral("pdfChoiceKeep"));
    keep->setFlat(true);
    auto *convert = new QPushButton(l10n.pick(u"Convert to EPUB", u"转为 EPUB"), dialog);
    convert->setObjectName(QStringLiteral("pdfChoiceConvert"));
    convert->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(keep);
    buttons->addWidget(convert);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // The codes 2 and 3 keep clear of QDialog's own results, Rejected (0) and Accepted (1). Cancel
    // and Escape both give 0, which falls through to the empty answer below.
    QObject::connect(keep, &QPushButton::clicked, dialog, [dialog] { dialog->done(2); });
    QObject::connect(convert, &QPushButton::clicked, dialog, [dialog] { dialog->done(3); });
    // The coroutine is suspended here until the user answers, and the calling screen may be gone
    // by then. What follows uses just the number, neither the dialog nor the context.
    const int result = co_await awaitDialogResult(dialog);
    if (result == 2)
        co_return PdfOpenChoice::keepPdf;
    if (result == 3)
        co_return PdfOpenChoice::convertToEpub;
    co_return std::nullopt;
}

QCoro::Task<std::optional<PdfToEpubMode>> WidgetReaderRouterHost::showPdfEpubModeDialog()
{
    if (!m_context)
        co_return std::nullopt;
    const AppLocalizations &l10n = localizations();
    auto *dialog = new QDialog(m_context->window());
    dialog->setObjectName(QStringLiteral("pdfEpubModeDialog"));
    dialog->setMinimumWidth(420);
    dialog->setWindowTitle(l10n.pick(u"Choose EPUB Conversion Mode", u"选择 EPUB 转换方式"));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(8);
    layout->addWidget(wrappedLabel(l10n.pick(u"Choose EPUB Conversion Mode", u"选择 EPUB 转换方式"),
                                   dialog, 22));
    // Capturing by reference is fine for this helper because it runs before the coroutine
    // suspends. The click handler inside outlives the call, so it copies the dialog pointer and
    // the code.
    const auto addEntry = [&](const QString &name, const QString &title, const QString &subtitle,
                              int code) {
        auto *button = new ListEntryButton(dialog);
        button->setObjectName(name);
        button->setFlat(true);
        // A push button is fixed in height by default; Preferred lets the entry grow with its
        // wrapped subtitle.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        button->setSizePolicy(policy);
        auto *inner = new QVBoxLayout(button);
        inner->setContentsMargins(12, 8, 12, 8);
        inner->addWidget(wrappedLabel(title, button, 16, true));
        inner->addWidget(wrappedLabel(subtitle, button, 13));
        // Mouse events pass through the labels to the button beneath, so a click on the title or
        // subtitle counts as a click on the entry.
        for (QLabel *label : button->findChildren<QLabel *>())
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, code] { dialog->done(code); });
        layout->addWidget(button);
    };
    addEntry(QStringLiteral("pdfModeText"), l10n.pick(u"Text Reflow Mode", u"文本重排模式"),
             l10n.pick(u"Extract text first, then generate HTML/EPUB. Best for text-based PDFs.",
                       u"先抽取文字再生成 HTML/EPUB，适合以正文文本为主的 PDF。"),
             2);
    auto *line = new QFrame(dialog);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    addEntry(QStringLiteral("pdfModeImages"), l10n.pick(u"Full Page Images", u"整页图片模式"),
             l10n.pick(u"Render each page as an image, then package as EPUB. Best for scanned or "
                       u"complex-layout PDFs.",
                       u"每页渲染成图片再打包成 EPUB，适合扫描版或排版复杂的 PDF。"),
             3);
    const int result = co_await awaitDialogResult(dialog);
    if (result == 2)
        co_return PdfToEpubMode::reflowableText;
    if (result == 3)
        co_return PdfToEpubMode::pageImages;
    co_return std::nullopt;
}

void WidgetReaderRouterHost::showBlockingLoadingDialog(const QString &message)
{
    // The host tracks a single progress dialog, so an earlier one has to be finished before its
    // pointer is overwritten.
    closeBlockingLoadingDialog();
    // When the calling screen is gone the dialog is opened without a parent.
    QWidget *parent = m_context ? m_context->window() : nullptr;
    m_progress = BlockingProgressDialog::open(parent, message);
}

void WidgetReaderRouterHost::closeBlockingLoadingDialog()
{
    // The weak pointer turns null if the dialog was deleted elsewhere, and it is cleared below, so
    // calling this again, as the destructor does, has no effect.
    if (m_progress)
        m_progress->finish();
    m_progress = nullptr;
}

void WidgetReaderRouterHost::showNotice(const QString &text)
{
    if (m_context)
        Snackbar::show(m_context, text);
}

QCoro::Task<void> WidgetReaderRouterHost::pushScreen(QWidget *screen, qint64 bookId)
{
    Navigator *navigator = m_context ? Navigator::of(m_context) : nullptr;
    if (!navigator) {
        // The screen has no parent to delete it and no navigator to take it, so it would leak if
        // it were not deleted here.
        delete screen;
        co_return;
    }
    // Must come before the await, which lasts as long as the reader is open; set afterwards, the
    // id could not be found while the reader is on the stack.
    screen->setProperty(kReaderBookIdProperty, bookId);
    co_await navigator->push(screen);
}

QCoro::Task<void> WidgetReaderRouterHost::pushEpubReader(EpubOpenRequest request)
{
    if (!m_context)
        co_return;
    EpubV3ReaderScreen::Arguments arguments;
    arguments.book = request.book;
    arguments.jumpToCfi = request.jumpToCfi;
    arguments.jumpToProgress = request.jumpToProgress;
    arguments.bookFilePathOverride = request.bookFilePathOverride;
    const qint64 bookId = request.book.id;
    co_await pushScreen(new EpubV3ReaderScreen(m_container, std::move(arguments)), bookId);
}

QCoro::Task<void> WidgetReaderRouterHost::pushPdfReader(Book book, std::optional<double> jumpToProgress)
{
    if (!m_context)
        co_return;
    // Calling an empty std::function throws std::bad_function_call, so a factory that was set to
    // nothing ends in a notice instead.
    if (!pdfFactory()) {
        showNotice(localizations().pick(u"The PDF reader is not available yet", u"PDF 阅读器暂不可用"));
        co_return;
    }
    // Read before the book is moved from: the order in which the arguments of the call below are
    // evaluated is not fixed, so taking the id there could read a moved-from book.
    const qint64 bookId = book.id;
    co_await pushScreen(pdfFactory()(m_container, std::move(book), jumpToProgress), bookId);
}

QCoro::Task<void> WidgetReaderRouterHost::pushImageReader(Book book, std::optional<double> jumpToProgress)
{
    if (!m_context)
        co_return;
    if (!imageFactory()) {
        showNotice(localizations().pick(u"The image reader is not available yet", u"图片阅读器暂不可用"));
        co_return;
    }
    const qint64 bookId = book.id;
    co_await pushScreen(imageFactory()(m_container, std::move(book), jumpToProgress), bookId);
}

QWidget *openReaderOf(const Navigator &navigator, qint64 bookId)
{
    // Ids start at 1 for this search; 0 and negative ids match no screen, even one that was pushed
    // with such an id.
    if (bookId < 1)
        return nullptr;
    for (QWidget *screen : navigator.screens()) {
        const QVariant id = screen->property(kReaderBookIdProperty);
        // Screens without the property give an invalid variant and are passed over. If two screens
        // carry the same id, the first in the navigator's order is returned.
        if (id.isValid() && id.toLongLong() == bookId)
            return screen;
    }
    return nullptr;
}

QCoro::Task<void> openBookFrom(QWidget *context, AppContainer &container, Book book,
                               std::optional<QString> jumpToCfi, std::optional<double> jumpToProgress)
{
    WidgetReaderRouterHost host(context, container);
    ReaderRouter router(container.preferences(), container.assistantEventLogger());
    // Awaited here rather than handing the router's task back, because the host and the router are
    // locals and the task would otherwise run on after both were destroyed. The container is held
    // by reference and has to outlive the whole operation.
    co_await router.openBook(host, std::move(book), std::move(jumpToCfi), jumpToProgress);
}

QCoro::Task<bool> hasConvertedPdfEpubFor(AppContainer &container, Book book)
{
    // Needs no host, as this question shows no dialog and pushes no screen.
    ReaderRouter router(container.preferences(), container.assistantEventLogger());
    co_return router.hasConvertedPdfEpub(book);
}

QCoro::Task<bool> convertPdfBookFrom(QWidget *context, AppContainer &container, Book book)
{
    WidgetReaderRouterHost host(context, container);
    ReaderRouter router(container.preferences(), container.assistantEventLogger());
    // The book is a by-value parameter, so it lives in this coroutine's frame and can be moved on.
    // The host's destructor closes any progress dialog left once the conversion returns.
    co_return co_await router.convertPdfBookToEpub(host, std::move(book));
}
