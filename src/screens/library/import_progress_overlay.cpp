/*
 * Shows the state of a running import as a card centred over the parent widget. The shelf state's
 * importProgressChanged signal drives refresh(), which reads the progress afresh, fills the labels
 * and the bar, and fits the layer to the parent. While shown, the layer follows the parent's size
 * through an event filter. The parent must not be null, since the constructor installs the filter
 * on it.
 */
#include "screens/library/import_progress_overlay.h"

#include "app/app_container.h"
#include "library/library_shelf_state.h"
#include "theme/ui/active_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

ImportProgressOverlay::ImportProgressOverlay(AppContainer &container, LibraryShelfState &state,
                                             QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_state(state)
    , m_card(new QWidget(this))
    , m_heading(new QLabel(m_card))
    , m_status(new QLabel(m_card))
    , m_file(new QLabel(m_card))
    , m_bar(new QProgressBar(m_card))
    , m_counter(new QLabel(m_card))
{
    setObjectName(QStringLiteral("importProgressOverlay"));
    // Mouse events this layer does not handle stop here instead of passing on to the shelf
    // beneath.
    setAttribute(Qt::WA_NoMousePropagation);
    m_card->setObjectName(QStringLiteral("importProgressCard"));
    m_card->setFixedWidth(320);
    m_card->setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    auto *top = new QHBoxLayout;
    auto *spinner = new QProgressBar(m_card);
    // A range of 0 to 0 makes a QProgressBar show an endless busy animation.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(24, 6);
    top->addWidget(spinner);
    QFont headingFont = m_heading->font();
    headingFont.setBold(true);
    headingFont.setPixelSize(16);
    m_heading->setFont(headingFont);
    top->addWidget(m_heading, 1);
    layout->addLayout(top);
    m_status->setWordWrap(true);
    // Plain text keeps markup-like characters in a status or a file name from being read as rich
    // text.
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);
    m_file->setProperty("role", QStringLiteral("secondary"));
    m_file->setWordWrap(true);
    m_file->setTextFormat(Qt::PlainText);
    layout->addWidget(m_file);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    layout->addWidget(m_bar);
    m_counter->setProperty("role", QStringLiteral("secondary"));
    layout->addWidget(m_counter);

    connect(&m_state, &LibraryShelfState::importProgressChanged, this,
            &ImportProgressOverlay::refresh);
    // A child widget is not resized along with its parent unless a layout does it, so the parent's
    // resize events are watched here.
    parent->installEventFilter(this);
    refresh();
}

QString ImportProgressOverlay::statusText() const
{
    return m_status->text();
}

QString ImportProgressOverlay::counterText() const
{
    return m_counter->text();
}

void ImportProgressOverlay::refresh()
{
    const auto &p = m_state.importProgress();
    setVisible(p.importing);
    if (!p.importing)
        return;
    const AppLocalizations &l10n = m_container.l10n();
    m_heading->setText(l10n.pick(u"Importing book", u"正在导入书籍"));
    m_status->setText(p.status);
    // At most two lines of the file name.
    const QFontMetrics fm(m_file->font());
    // The card is 320 wide with margins of 20 on both sides, which leaves 280 for a line; two
    // lines make 560 pixels.
    m_file->setText(fm.elidedText(p.currentFile, Qt::ElideRight, 2 * 280));
    m_file->setVisible(!p.currentFile.isEmpty());
    // With a total of 3 and 4 completed the bar stops at 3, while the counter text shows the plain
    // numbers. Without a total the bar turns into a busy indicator.
    if (p.total >= 1) {
        m_bar->setRange(0, p.total);
        m_bar->setValue(qMin(p.completed, p.total));
        m_counter->setText(QStringLiteral("%1 / %2").arg(p.completed).arg(p.total));
    } else {
        m_bar->setRange(0, 0);
        m_counter->setText(l10n.pick(u"Processing\u2026", u"处理中\u2026"));
    }
    // Set on each refresh, so the card takes the colour of the theme in force at that time.
    QPalette pal = m_card->palette();
    pal.setColor(QPalette::Window, ActiveTheme::dialogSurface(ActiveTheme::data()));
    m_card->setPalette(pal);
    setGeometry(parentWidget()->rect());
    // The card must have its new size before it is centred, as the texts above may have changed
    // its height.
    m_card->adjustSize();
    m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
    raise();
}

void ImportProgressOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(0.18 * 255)));
}

bool ImportProgressOverlay::eventFilter(QObject *watched, QEvent *event)
{
    // Resizes while hidden can be skipped, because refresh() sets the geometry again when the
    // layer is next shown.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        setGeometry(parentWidget()->rect());
        m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
    }
    return QWidget::eventFilter(watched, event);
}
