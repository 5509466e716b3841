/*
 * Draws one chat message as a bubble and places its text, chips and read-aloud button by hand
 * instead of through a Qt layout. New data enters through apply, which compares it with the stored
 * message, refreshes just the parts that differ and ends in contentChanged. That drops the cached
 * layouts, since computeLayout remembers its results by width for heightForWidth, sizeHint and
 * applyLayout. Whether a child is hidden is the shared state that tells computeLayout which parts
 * take up room, so visibility must be settled before the layout is computed. Text other than the
 * user's can be deferred: the bubble then reserves an estimated height until renderDeferredText
 * fills in the Markdown.
 */
#include "screens/home/pemmo_message_bubble.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/brand_logo.h"
#include "widgets/assistant_markdown_view.h"
#include "widgets/flow_layout.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QWheelEvent>
#include <QtMath>

namespace {

constexpr int kAvatarSize = 36;
constexpr int kAvatarGap = 8;
constexpr int kShadow = 4; // room around the bubble for its shadow
constexpr int kRadius = 16;
// estimatedHeight and computeLayout both count these paddings, so an estimate and the real layout
// agree on everything around the text.
constexpr int kPaddingH = 14;
constexpr int kPaddingV = 10;
constexpr int kSectionGap = 10;
constexpr int kChipSpacing = 8;
// Keeps the wrap width positive in a very narrow row, and is the content width of a bubble that
// holds nothing.
constexpr int kMinContentWidth = 24;

// The user's own words: plain text, selectable, as tall as it is at its
// width, 15 px on lines of 1.5.
class UserMessageText : public QTextBrowser
{
public:
    explicit UserMessageText(QWidget *parent)
        : QTextBrowser(parent)
    {
        setObjectName(QStringLiteral("pemmoBubbleUserText"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The bubble gives this view its full text height, so there is nothing to scroll.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Selectable by mouse only, so no text cursor blinks in the bubble.
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        setFocusPolicy(Qt::ClickFocus);
        setOpenLinks(false);
        // The width is set from outside (see layoutAt), not taken from the
        // widget, so it can be measured at other widths.
        setLineWrapMode(QTextEdit::FixedPixelWidth);
        // Lets the bubble painted by the parent show through.
        viewport()->setAutoFillBackground(false);
        viewport()->setCursor(Qt::IBeamCursor);
        QFont bodyFont = font();
        bodyFont.setPixelSize(15);
        setFont(bodyFont);
        // Without a margin the document's size is exactly the text's size, so measured values can
        // be used as widget sizes.
        document()->setDocumentMargin(0);
        document()->setUndoRedoEnabled(false);
    }

    void setMessageText(const QString &text)
    {
        // The second test lets an empty message through the first time, when it equals the initial
        // m_text but the document has not been formatted yet.
        if (text == m_text && !document()->isEmpty())
            return;
        m_text = text;
        // Sizes measured for the old text no longer hold.
        m_measured.clear();
        setPlainText(text);
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        QTextBlockFormat format;
        // 15 px times 1.5 is 22.5, rounded up to 23. As a minimum it still lets a line with taller
        // glyphs grow.
        format.setLineHeight(23, QTextBlockFormat::MinimumHeight);
        cursor.mergeBlockFormat(format);
    }

    // Selected text swaps the two colours, so it stays readable on the bubble.
    void setColors(const QColor &text, const QColor &background)
    {
        const QString sheet
            = QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0px;"
                             " margin: 0px; color: %1;"
                             " selection-background-color: %1; selection-color: %2; }")
                  .arg(text.name(), background.name());
        // Setting a style sheet makes Qt restyle the widget even if the text is the same, so an
        // equal one is skipped.
        if (styleSheet() != sheet)
            setStyleSheet(sheet);
    }

    int heightAt(int width) const { return measuredAt(width).height(); }

    // Wraps at maxWidth and reports the longest resulting line, so a short message gets a narrow
    // bubble. The cap covers a line that is wider than the limit, such as one that cannot be
    // broken.
    int naturalWidth(int maxWidth) const { return qMin(maxWidth, measuredAt(maxWidth).width()); }

protected:
    // An ignored wheel event goes on to the parent, so the chat scrolls while the pointer is over
    // the text.
    void wheelEvent(QWheelEvent *event) override { event->ignore(); }
    void resizeEvent(QResizeEvent *event) override
    {
        QTextBrowser::resizeEvent(event);
        // The text must wrap at the width it is really shown at, whatever width was measured last.
        layoutAt(viewport()->width());
    }
    void paintEvent(QPaintEvent *event) override
    {
        // Measuring may have left the document wrapped at another width, so the real one is
        // restored before drawing.
        layoutAt(viewport()->width());
        QTextBrowser::paintEvent(event);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Same here: the click position has to be matched against the wrapping on screen.
        layoutAt(viewport()->width());
        QTextBrowser::mousePressEvent(event);
    }

private:
    // Ideal width and height by width: a layout pass asks at several.
    QSize measuredAt(int width) const
    {
        if (const auto it = m_measured.constFind(width); it != m_measured.constEnd())
            return *it;
        // Rewraps the document at the asked width and leaves it so; the event handlers above put
        // the shown width back.
        layoutAt(width);
        const QSize size(qCeil(document()->idealWidth()), qCeil(document()->size().height()));
        // Bounds the cache to nine widths; a tenth empties it first.
        if (m_measured.size() > 8)
            m_measured.clear();
        m_measured.insert(width, size);
        return size;
    }

    // Const because measuring does not change the message, though it does change the wrap width.
    // The comparison avoids a new text layout when the width is already right.
    void layoutAt(int width) const
    {
        if (lineWrapColumnOrWidth() != width)
            const_cast<UserMessageText *>(this)->setLineWrapColumnOrWidth(width);
    }

    QString m_text;
    mutable QHash<int, QSize> m_measured;
};

// The widest a row of chips gets when it may take `maxWidth`.
int chipRowNaturalWidth(const QWidget *row, int maxWidth)
{
    int width = 0;
    int count = 0;
    for (const QWidget *chip :
         row->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Adds up what the chips need on a single line. Chips of 60, 80 and 50 px with two gaps of
        // 8 need 206 px; if maxWidth is less, the row takes maxWidth instead.
        width += chip->sizeHint().width();
        ++count;
    }
    if (count > 1)
        width += (count - 1) * kChipSpacing;
    return qMin(width, maxWidth);
}

// The rebuild methods cast the row's layout to FlowLayout without a check, so it must stay one.
QWidget *makeChipRow(QWidget *parent, const QString &objectName)
{
    auto *row = new QWidget(parent);
    row->setObjectName(objectName);
    auto *flow = new FlowLayout(row, kChipSpacing, kChipSpacing);
    flow->setContentsMargins(0, 0, 0, 0);
    // Starts hidden so that computeLayout gives it no room until a rebuild adds chips.
    row->hide();
    return row;
}

// A rounded rectangle whose corner towards the speaker, at the bottom, is
// square.
QPainterPath bubblePath(const QRectF &r, qreal radius, bool squareBottomLeft)
{
    // Arcs are given by their full bounding square, hence the diameter. The path runs clockwise
    // from the top edge, and each arc sweeps -90 degrees because Qt counts angles anticlockwise.
    const qreal d = 2 * radius;
    QPainterPath path;
    path.moveTo(r.left() + radius, r.top());
    path.lineTo(r.right() - radius, r.top());
    path.arcTo(QRectF(r.right() - d, r.top(), d, d), 90, -90);
    // One bottom corner is rounded and the other is a plain line join: bottom left is square for
    // the assistant, bottom right for the user.
    if (squareBottomLeft) {
        path.lineTo(r.right(), r.bottom() - radius);
        path.arcTo(QRectF(r.right() - d, r.bottom() - d, d, d), 0, -90);
        path.lineTo(r.left(), r.bottom());
    } else {
        path.lineTo(r.right(), r.bottom());
        path.lineTo(r.left() + radius, r.bottom());
        path.arcTo(QRectF(r.left(), r.bottom() - d, d, d), 270, -90);
    }
    path.lineTo(r.left(), r.top() + radius);
    path.arcTo(QRectF(r.left(), r.top(), d, d), 180, -90);
    path.closeSubpath();
    return path;
}

// The logo in its circle, drawn once per size and shared by every bubble.
const QPixmap &avatarPixmap(qreal ratio)
{
    // Holds a single pixmap; another device size, such as 54 px at ratio 1.5 after 36 px at ratio
    // 1, replaces it.
    static QPixmap cached;
    const int side = qRound(kAvatarSize * ratio);
    if (cached.isNull() || cached.width() != side) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath circle;
        // Painted in device pixels, as the pixel ratio is set on the cached pixmap only after
        // drawing.
        circle.addEllipse(QRectF(0, 0, side, side));
        painter.fillPath(circle, Qt::white);
        painter.setClipPath(circle);
        painter.drawImage(QRect(0, 0, side, side), BrandLogo::image(side));
        cached = pixmap;
        cached.setDevicePixelRatio(ratio);
    }
    return cached;
}

// What the Markdown view makes of `text` at `width`, roughly: glyphs of
// 15 px (Latin ones about half that), lines of 23 px, 10 px between blocks.
// Markup and the boxes around code and tables are not counted.
int estimatedTextHeight(const QString &text, int width)
{
    // Guards the division below against a zero or negative width.
    const int lineWidth = qMax(width, 1);
    int height = 0;
    bool inBlock = false;
    // Empty lines are kept by the split, since they mark the gaps between blocks.
    for (const QStringView line : QStringView(text).trimmed().tokenize(u'\n')) {
        if (line.trimmed().isEmpty()) {
            // Several blank lines in a row add the 10 px gap once, because inBlock is cleared by
            // the first.
            if (inBlock)
                height += 10;
            inBlock = false;
            continue;
        }
        inBlock = true;
        int advance = 0;
        for (const QChar c : line)
            advance += c.unicode() >= 0x2E80 ? 15 : 8;
        // Rounds up to whole lines. 100 Latin letters take 800 px, so at a width of 300 they give
        // (800 + 299) / 300 = 3 lines, or 69 px. The minimum of 1 covers a line without any
        // advance.
        height += 23 * qMax(1, (advance + lineWidth - 1) / lineWidth);
    }
    return height;
}

} // namespace

// Works from its arguments alone, without building or measuring any widget. At width 480 an
// assistant reply has 480 - 44 - 8 - 28 = 400 px for text, and a one-line reply comes to 23 + 20 +
// 8 = 51 px. Chips and the read-aloud button are not counted.
int PemmoMessageBubble::estimatedHeight(const AssistantMessage &message, int width)
{
    const bool user = message.role == QLatin1String("user");
    const int leading = user ? 0 : kAvatarSize + kAvatarGap;
    const int content = qMax(kMinContentWidth, width - leading - 2 * kShadow - 2 * kPaddingH);
    const int height = estimatedTextHeight(message.content, content) + 2 * kPaddingV + 2 * kShadow;
    // A reply is at least as tall as its avatar, which starts kShadow below the top.
    return user ? height : qMax(height, kAvatarSize + kShadow);
}

// Creates the parts that do not depend on the role. The text view comes later, in restyle, when
// the first message tells which kind is needed.
PemmoMessageBubble::PemmoMessageBubble(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
{
    setObjectName(QStringLiteral("pemmoMessageBubble"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes parent layouts ask heightForWidth instead of using a fixed height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    m_operations = makeChipRow(this, QStringLiteral("pemmoBubbleOperations"));
    m_actions = makeChipRow(this, QStringLiteral("pemmoBubbleActions"));

    m_speak = new QPushButton(this);
    m_speak->setObjectName(QStringLiteral("pemmoBubbleSpeakButton"));
    m_speak->setCursor(Qt::PointingHandCursor);
    m_speak->setIconSize(QSize(18, 18));
    m_speak->hide();
    connect(m_speak, &QPushButton::clicked, this, &PemmoMessageBubble::toggleSpeakRequested);

    // A new language changes the button's label and so its width, which the cached layouts
    // contain.
    connect(&container.locale(), &LocaleNotifier::changed, this, [this] {
        refreshSpeakButton();
        contentChanged();
    });
}

// Any role other than exactly "user" is drawn on the assistant's side.
bool PemmoMessageBubble::isFromUser() const
{
    return m_message.role == QLatin1String("user");
}

bool PemmoMessageBubble::isError() const
{
    return m_message.messageType == QLatin1String("assistant_error")
        || m_message.messageType == QLatin1String("model_failure");
}

QColor PemmoMessageBubble::backgroundColor() const
{
    const AppThemeData &theme = ActiveTheme::data();
    const ColorScheme &s = theme.scheme;
    // Tested before the role, so an error keeps its colours whoever the message is from.
    if (isError())
        return s.errorContainer.isValid() ? s.errorContainer : s.error;
    if (isFromUser())
        return s.primary;
    return theme.cardColor;
}

// Makes the same choices in the same order as backgroundColor; the two must be changed together or
// text may lose its contrast.
QColor PemmoMessageBubble::textColor() const
{
    const ColorScheme &s = ActiveTheme::scheme();
    if (isError())
        return s.onErrorContainer.isValid() ? s.onErrorContainer : s.onError;
    if (isFromUser())
        return s.onPrimary;
    return s.onSurface;
}

void PemmoMessageBubble::setMessage(const AssistantMessage &message, bool isSpeaking,
                                    bool canToggleSpeak)
{
    apply(message, isSpeaking, canToggleSpeak, false);
}

// Takes the message over but leaves a reply's Markdown unparsed and hidden, with its height
// estimated. User messages are shown at once all the same.
void PemmoMessageBubble::setMessageDeferred(const AssistantMessage &message, bool isSpeaking,
                                            bool canToggleSpeak)
{
    apply(message, isSpeaking, canToggleSpeak, true);
}

// Applies the stored message once more without deferral. Nothing in it differs, but apply treats
// the end of a deferral as a text change, so the Markdown is set and the real height replaces the
// estimate. Does nothing if no text is pending.
void PemmoMessageBubble::renderDeferredText()
{
    if (m_textDeferred)
        apply(m_message, m_isSpeaking, m_canToggleSpeak, false);
}

void PemmoMessageBubble::apply(const AssistantMessage &message, bool isSpeaking,
                               bool canToggleSpeak, bool deferText)
{
    const bool first = !m_hasMessage;
    // A new role or type changes colours, the view in use and which parts may show, so it forces
    // all parts to refresh.
    const bool kindChanged
        = first || message.role != m_message.role || message.messageType != m_message.messageType;
    // The last condition is what lets renderDeferredText through. The reverse does not count: a
    // deferred call with the same content leaves rendered text as it is.
    const bool textChanged
        = kindChanged || message.content != m_message.content || (m_textDeferred && !deferText);
    const bool operationsChanged
        = kindChanged || message.proposedOperations != m_message.proposedOperations;
    const bool actionsChanged
        = kindChanged || message.suggestedActions != m_message.suggestedActions;
    const bool speakChanged
        = kindChanged || isSpeaking != m_isSpeaking || canToggleSpeak != m_canToggleSpeak;
    // Repeating the same state costs no relayout or repaint.
    if (!textChanged && !operationsChanged && !actionsChanged && !speakChanged)
        return;

    // Stored before anything is refreshed, because the helpers below read these members and not
    // the arguments.
    m_message = message;
    m_hasMessage = true;
    m_isSpeaking = isSpeaking;
    m_canToggleSpeak = canToggleSpeak;

    // Has to come before the text step: it creates the view for this role, which is used below
    // without a null check.
    if (kindChanged)
        restyle();
    if (textChanged) {
        m_textDeferred = deferText && !isFromUser();
        if (isFromUser()) {
            static_cast<UserMessageText *>(m_plainText)->setMessageText(m_message.content);
        } else if (m_textDeferred) {
            m_markdown->hide();
        } else {
            m_markdown->setMarkdown(m_message.content);
            // A blank reply hides its view, so the layout leaves no empty text slot above the
            // chips.
            m_markdown->setVisible(!m_markdown->isBlank());
        }
    }
    if (operationsChanged)
        rebuildOperationChips();
    if (actionsChanged)
        rebuildActionChips();
    if (speakChanged)
        refreshSpeakButton();
    // Runs last, once visibility and contents are settled, so one layout pass covers all the
    // changes.
    contentChanged();
}

// The view for the current role. It may still be null before the first message, which the layout
// code checks for.
QWidget *PemmoMessageBubble::textView() const
{
    if (isFromUser())
        return m_plainText;
    return m_markdown;
}

// Picks the text view for the current role and recolours everything. A view is created when first
// needed and then kept, so a bubble that changes role hides one view and shows the other.
void PemmoMessageBubble::restyle()
{
    const ColorScheme &s = ActiveTheme::scheme();
    const QColor background = backgroundColor();
    const QColor text = textColor();
    if (isFromUser()) {
        if (!m_plainText) {
            m_plainText = new UserMessageText(this);
            m_plainText->show();
        }
        static_cast<UserMessageText *>(m_plainText)->setColors(text, background);
        if (m_markdown)
            m_markdown->hide();
        m_plainText->show();
    } else {
        if (!m_markdown) {
            m_markdown = new AssistantMarkdownView(m_container, this);
            m_markdown->setObjectName(QStringLiteral("pemmoBubbleMarkdown"));
        }
        m_markdown->setColors(text, background);
        // A deferred text stays hidden even when only the theme changes.
        m_markdown->setVisible(!m_textDeferred && !m_markdown->isBlank());
        if (m_plainText)
            m_plainText->hide();
    }

    // Outlined chips in the theme's colours; on an error bubble they take its
    // text colour so they stay readable.
    const QColor chipText = isError() ? text : s.onSurface;
    // Half-transparent, so it is written with its alpha below; the short colour form would drop
    // it.
    const QColor chipBorder = isError() ? ActiveTheme::withAlpha(text, 0.5) : s.outlineVariant;
    const QString chipSheet
        = QStringLiteral("QToolButton { background: transparent; color: %1; border: 1px solid %2;"
                         " border-radius: 8px; padding: 6px 12px; font-size: 13px; }"
                         "QToolButton:hover { background: %3; }"
                         "QToolButton:pressed { background: %4; }")
              .arg(chipText.name(), chipBorder.name(QColor::HexArgb),
                   ActiveTheme::withAlpha(chipText, 0.08).name(QColor::HexArgb),
                   ActiveTheme::withAlpha(chipText, 0.12).name(QColor::HexArgb));
    // Unchanged style sheets are not set again, which spares the chips a restyle.
    for (QWidget *row : {m_operations, m_actions}) {
        if (row->styleSheet() != chipSheet)
            row->setStyleSheet(chipSheet);
    }

    // The 6 px left padding is matched by the shift of the button in computeLayout; change both
    // together.
    const QString speakSheet
        = QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                         " border-radius: 14px; min-height: 28px; padding: 0 10px 0 6px;"
                         " font-size: 13px; font-weight: 600; }"
                         "QPushButton:hover { background: %2; }"
                         "QPushButton:pressed { background: %3; }")
              .arg(s.primary.name(), ActiveTheme::withAlpha(s.primary, 0.08).name(QColor::HexArgb),
                   ActiveTheme::withAlpha(s.primary, 0.12).name(QColor::HexArgb));
    if (m_speak->styleSheet() != speakSheet) {
        m_speak->setStyleSheet(speakSheet);
        // The icon is a picture drawn in the primary colour, so the style sheet cannot recolour
        // it.
        refreshSpeakButton();
    }
    update();
}

// Throws the old chips away and builds new ones from the stored message. User messages get none,
// even if they carry operations.
void PemmoMessageBubble::rebuildOperationChips()
{
    auto *flow = static_cast<FlowLayout *>(m_operations->layout());
    flow->clear();
    const bool show = !isFromUser() && !m_message.proposedOperations.isEmpty();
    if (show) {
        for (qsizetype i = 0; i < m_message.proposedOperations.size(); ++i) {
            auto *chip = new QToolButton(m_operations);
            chip->setObjectName(QStringLiteral("pemmoBubbleOperationChip"));
            chip->setCursor(Qt::PointingHandCursor);
            chip->setText(m_message.proposedOperations.at(i).label);
            // Captures the position and reads the operation when clicked. The bounds check covers
            // a click that arrives after the message was replaced by one with fewer operations.
            connect(chip, &QToolButton::clicked, this, [this, i] {
                if (i < m_message.proposedOperations.size())
                    emit operationTapped(m_message.proposedOperations.at(i));
            });
            flow->addWidget(chip);
        }
    }
    // Not just cosmetic: computeLayout reserves room for the row according to this.
    m_operations->setVisible(show);
}

// The counterpart of rebuildOperationChips for suggested actions, reported through actionTapped.
void PemmoMessageBubble::rebuildActionChips()
{
    auto *flow = static_cast<FlowLayout *>(m_actions->layout());
    flow->clear();
    const bool show = !isFromUser() && !m_message.suggestedActions.isEmpty();
    if (show) {
        for (qsizetype i = 0; i < m_message.suggestedActions.size(); ++i) {
            auto *chip = new QToolButton(m_actions);
            chip->setObjectName(QStringLiteral("pemmoBubbleActionChip"));
            chip->setCursor(Qt::PointingHandCursor);
            chip->setText(m_message.suggestedActions.at(i).label);
            // Reads the action at click time under the same bounds check.
            connect(chip, &QToolButton::clicked, this, [this, i] {
                if (i < m_message.suggestedActions.size())
                    emit actionTapped(m_message.suggestedActions.at(i));
            });
            flow->addWidget(chip);
        }
    }
    m_actions->setVisible(show);
}

// Offered on a reply that is not an error and whose caller allows reading aloud. The label and
// icon show what a click will ask for, so "Stop Reading" appears while speaking.
void PemmoMessageBubble::refreshSpeakButton()
{
    const bool show = m_hasMessage && !isFromUser() && !isError() && m_canToggleSpeak;
    m_speak->setVisible(show);
    // A hidden button may keep an old label, as showing it goes through here again.
    if (!show)
        return;
    const AppLocalizations &l10n = m_container.l10n();
    m_speak->setText(m_isSpeaking ? l10n.pick(u"Stop Reading", u"停止朗读")
                                  : l10n.pick(u"Play", u"播放"));
    m_speak->setIcon(
        MaterialIcons::icon(m_isSpeaking ? QStringLiteral("stop") : QStringLiteral("volume_up"),
                            ActiveTheme::scheme().primary, 18));
}

void PemmoMessageBubble::contentChanged()
{
    // Has to be first, or applyLayout would get the layout of the old contents.
    m_cachedLayouts.clear();
    // Before the bubble has a width there is nothing to place; the first resize does it.
    if (width() > 0)
        applyLayout();
    // Tells the parent layout that the height for this width may have changed.
    updateGeometry();
    update();
}

// Calculates the rectangles for a width without moving any widget, so a parent can try several
// widths. The width is settled first, from the widest part, and then the parts are stacked
// downwards at that width.
PemmoMessageBubble::Layout PemmoMessageBubble::computeLayout(int width) const
{
    if (const auto it = m_cachedLayouts.constFind(width); it != m_cachedLayouts.constEnd())
        return *it;
    Layout layout;
    layout.width = width;
    const bool user = isFromUser();
    const int leading = user ? 0 : kAvatarSize + kAvatarGap;
    // At width 480 a reply's box may be 480 - 44 - 8 = 428 px wide, leaving 400 px for content.
    // The lower limit of 52 px holds in narrower rows, where the box may then stick out.
    const int maxBox = qMax(2 * kPaddingH + kMinContentWidth, width - leading - 2 * kShadow);
    const int maxContent = maxBox - 2 * kPaddingH;

    QWidget *text = textView();
    // Asks isHidden and not isVisible, since children of a bubble that is not on screen yet are
    // never visible. A deferred text counts although its view is hidden.
    const bool hasText = m_textDeferred || (text && !text->isHidden());
    const bool hasOperations = !m_operations->isHidden();
    const bool hasActions = !m_actions->isHidden();
    const bool hasSpeak = !m_speak->isHidden();

    // As wide as the widest part needs, up to the row's width.
    int content = kMinContentWidth;
    if (m_textDeferred) {
        content = maxContent; // a long reply fills the row
    } else if (hasText) {
        const int natural = user
            ? static_cast<const UserMessageText *>(text)->naturalWidth(maxContent)
            : m_markdown->naturalWidth(maxContent);
        content = qMax(content, natural);
    }
    if (hasOperations)
        content = qMax(content, chipRowNaturalWidth(m_operations, maxContent));
    if (hasActions)
        content = qMax(content, chipRowNaturalWidth(m_actions, maxContent));
    if (hasSpeak)
        content = qMax(content, qMin(maxContent, m_speak->sizeHint().width()));

    const int boxWidth = content + 2 * kPaddingH;
    // The user's box is pushed to the right edge: with 100 px of content it is 128 px wide and
    // starts at 480 - 4 - 128 = 348. A reply's box starts at 48, beside the avatar.
    const int boxX = user ? width - kShadow - boxWidth : leading + kShadow;
    const int x = boxX + kPaddingH;
    int y = kShadow + kPaddingV;
    bool any = false;
    // Stacks one part below the previous one. The gap goes in front of a part, so the first has
    // none and a missing part leaves no hole.
    auto place = [&](QRect &rect, int height) {
        if (any)
            y += kSectionGap;
        rect = QRect(x, y, content, height);
        y += height;
        any = true;
    };
    if (hasText) {
        // Must use the same estimate as estimatedHeight, so that a deferred bubble without chips
        // or button has the height predicted for it.
        const int height = m_textDeferred ? estimatedTextHeight(m_message.content, content)
            : user ? static_cast<const UserMessageText *>(text)->heightAt(content)
                   : m_markdown->heightForWidth(content);
        place(layout.text, height);
    }
    if (hasOperations)
        place(layout.operations, m_operations->layout()->heightForWidth(content));
    if (hasActions)
        place(layout.actions, m_actions->layout()->heightForWidth(content));
    if (hasSpeak) {
        const QSize hint = m_speak->sizeHint();
        // place will add the usual 10 px, so taking off 6 here leaves 4.
        if (any)
            y += 4 - kSectionGap; // the button's own padding makes the gap
        place(layout.speak, hint.height());
        layout.speak.setWidth(qMin(content, hint.width()));
        // Sits flush with the text, its padding hanging into the bubble's.
        layout.speak.translate(-6, 0);
    }
    if (!any)
        y += 12; // an empty reply still makes a visible bubble
    // y already contains the shadow margin and the top padding, so just the bottom padding is
    // added. One 23 px line gives y = 37 and a box of 37 + 10 - 4 = 43 px.
    const int boxHeight = y + kPaddingV - kShadow;
    layout.box = QRect(boxX, kShadow, boxWidth, boxHeight);
    if (!user)
        layout.avatar = QRect(0, kShadow, kAvatarSize, kAvatarSize);
    // QRect's bottom is its last pixel row, hence the + 1. For user messages the avatar rectangle
    // is empty and contributes 0, so the box decides.
    layout.height = qMax(layout.box.bottom() + 1 + kShadow, layout.avatar.bottom() + 1);
    if (m_cachedLayouts.size() > 8) // while a window is dragged wider
        m_cachedLayouts.clear();
    m_cachedLayouts.insert(width, layout);
    return layout;
}

// Moves the children to the layout for the current width and keeps it in m_layout, from which
// paintEvent takes the box and the avatar. Hidden parts and a deferred text are left where they
// are.
void PemmoMessageBubble::applyLayout()
{
    m_layout = computeLayout(width());
    if (QWidget *text = textView(); text && !text->isHidden() && !m_textDeferred)
        text->setGeometry(m_layout.text);
    if (!m_operations->isHidden())
        m_operations->setGeometry(m_layout.operations);
    if (!m_actions->isHidden())
        m_actions->setGeometry(m_layout.actions);
    if (!m_speak->isHidden())
        m_speak->setGeometry(m_layout.speak);
}

int PemmoMessageBubble::heightForWidth(int width) const
{
    return computeLayout(width).height;
}

QSize PemmoMessageBubble::sizeHint() const
{
    // 480 stands in until the bubble has been given a width.
    const int width = this->width() > 0 ? this->width() : 480;
    return {width, heightForWidth(width)};
}

// Room for the avatar, the box's margins and the smallest content: 36 + 8 + 8 + 28 + 24 = 104 px
// wide, and 40 px high.
QSize PemmoMessageBubble::minimumSizeHint() const
{
    return {kAvatarSize + kAvatarGap + 2 * kShadow + 2 * kPaddingH + kMinContentWidth,
            kAvatarSize + kShadow};
}

void PemmoMessageBubble::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Cheap if the parent has just asked heightForWidth for this width, as the result is then
    // cached.
    applyLayout();
}

void PemmoMessageBubble::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Before the first message there is no role to choose colours for; apply does the styling when
    // one arrives.
    if (event->type() == QEvent::PaletteChange && m_hasMessage) {
        restyle();
        refreshSpeakButton();
        contentChanged();
    }
}

void PemmoMessageBubble::paintEvent(QPaintEvent *)
{
    if (!m_hasMessage)
        return;
    const AppThemeData &theme = ActiveTheme::data();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool user = isFromUser();
    const QRectF box(m_layout.box);
    // Limits the radius to half the shorter side, so opposite corners cannot overlap in a small
    // box.
    const qreal radius = qMin<qreal>(kRadius, qMin(box.width(), box.height()) / 2);
    if (!user) {
        // A light shadow: a few widening rings below the bubble.
        for (int i = 3; i >= 1; --i) {
            // The rings are translucent and overlap, so the shadow is darkest next to the bubble.
            // Ring 1 reaches 1 px sideways and 3 px down, ring 3 reaches 3 px and 5 px. The radius
            // grows with the ring to keep the corners parallel.
            painter.fillPath(bubblePath(box.adjusted(-i, -i + 2, i, i + 2), radius + i, true),
                             ActiveTheme::withAlpha(Qt::black, theme.isDark() ? 0.10 : 0.03));
        }
    }
    // Painted after the shadow to cover its middle; the child widgets are then drawn on top by Qt.
    painter.fillPath(bubblePath(box, radius, !user), backgroundColor());

    if (!user) {
        const QRectF avatar(m_layout.avatar);
        painter.drawPixmap(m_layout.avatar.topLeft(), avatarPixmap(devicePixelRatioF()));
        painter.setPen(QPen(theme.scheme.outlineVariant, 1));
        painter.setBrush(Qt::NoBrush);
        // Half a pixel inwards, so the 1 px outline lies fully inside the avatar's rectangle.
        painter.drawEllipse(avatar.adjusted(0.5, 0.5, -0.5, -0.5));
    }
}
