#include "collector/ui/CollectorWindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace Trailsift {

namespace {

const QEvent::Type kRunPostedEvent = static_cast<QEvent::Type>(QEvent::User + 35);

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Output lines carry Windows line ends; the text box wants "\n" alone.
QString ForDisplay(const std::string& text)
{
    QString shown = FromUtf8(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.remove(QLatin1Char('\r'));
    return shown;
}

} // namespace

std::unique_ptr<ICollectorView> ICollectorView::Create() { return std::make_unique<CCollectorWindow>(); }

CCollectorWindow::CCollectorWindow()
{
    Build();
}

void CCollectorWindow::Build()
{
    setObjectName(QStringLiteral("collectorDialog"));
    m_intro = new QLabel(this);
    m_intro->setObjectName(QStringLiteral("introduction"));
    m_intro->setWordWrap(true);

    m_status = new QPlainTextEdit(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setReadOnly(true);
    m_status->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_status->setMinimumHeight(160);

    auto* group = new QGroupBox(QStringLiteral("Description of Event (Optional)"), this);
    m_description = new QPlainTextEdit(group);
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    m_date = new QDateEdit(QDate::currentDate(), group);
    m_date->setObjectName(QStringLiteral("date"));
    m_date->setDisplayFormat(QStringLiteral("MM/dd/yyyy"));
    m_date->setCalendarPopup(true);
    m_date->setAlignment(Qt::AlignRight);

    // Unticked is "no time": the issue time is then the date alone.
    m_timeGiven = new QCheckBox(group);
    m_timeGiven->setObjectName(QStringLiteral("timeGiven"));
    m_timeGiven->setToolTip(QStringLiteral("Tick to give the time as well"));
    m_time = new QTimeEdit(QTime::currentTime(), group);
    m_time->setObjectName(QStringLiteral("time"));
    m_time->setDisplayFormat(QStringLiteral("hh:mm:ss AP"));
    m_time->setEnabled(false);
    connect(m_timeGiven, &QCheckBox::toggled, m_time, &QWidget::setEnabled);

    auto* timeRow = new QHBoxLayout;
    timeRow->addWidget(new QLabel(QStringLiteral("Time when the issue occurred (approximate):"), group));
    timeRow->addWidget(m_date);
    timeRow->addWidget(m_timeGiven);
    timeRow->addWidget(m_time);
    timeRow->addStretch();
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(m_description);
    groupLayout->addLayout(timeRow);

    m_minimumLogs = new QCheckBox(QStringLiteral("Collect minimum trailsift logs"), this);
    m_minimumLogs->setObjectName(QStringLiteral("minimumLogs"));
    m_minimumLogs->setLayoutDirection(Qt::RightToLeft); // its text on the left

    m_collect = new QPushButton(QStringLiteral("Collect Logs"), this);
    m_collect->setObjectName(QStringLiteral("collect"));
    m_collect->setDefault(true);
    connect(m_collect, &QPushButton::clicked, this, [this] {
        if (m_events)
            m_events->OnCollect();
    });

    // The agent restart has no button of its own; a shortcut reaches it.
    auto* restart = new QAction(QStringLiteral("Restart the agent"), this);
    restart->setObjectName(QStringLiteral("restartAgent"));
    restart->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
    connect(restart, &QAction::triggered, this, [this] {
        if (m_events)
            m_events->OnRestartAgent();
    });
    addAction(restart);

    auto* bottom = new QVBoxLayout;
    bottom->addWidget(m_minimumLogs, 0, Qt::AlignAbsolute | Qt::AlignRight);
    bottom->addWidget(m_collect, 0, Qt::AlignRight);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_intro);
    layout->addWidget(m_status, 2);
    layout->addWidget(group, 1);
    layout->addLayout(bottom);
    resize(660, 520);
}

void CCollectorWindow::SetTitle(const std::string& title) { setWindowTitle(FromUtf8(title)); }

void CCollectorWindow::SetIntroduction(const std::string& text) { m_intro->setText(ForDisplay(text)); }

bool CCollectorWindow::SetIcon(const std::string& path)
{
    // Every frame of the file, so each size finds its own.
    QImageReader reader(FromUtf8(path));
    QIcon icon;
    do {
        const QImage frame = reader.read();
        if (!frame.isNull())
            icon.addPixmap(QPixmap::fromImage(frame));
    } while (reader.jumpToNextImage());
    if (icon.isNull())
        return false;
    setWindowIcon(icon);
    return true;
}

void CCollectorWindow::AppendStatus(const std::string& text)
{
    m_status->moveCursor(QTextCursor::End);
    m_status->insertPlainText(ForDisplay(text));
    m_status->ensureCursorVisible();
}

void CCollectorWindow::SetButton(const std::string& text, bool enabled)
{
    m_collect->setText(FromUtf8(text));
    m_collect->setEnabled(enabled);
}

void CCollectorWindow::SetButtonEnabled(bool enabled) { m_collect->setEnabled(enabled); }

std::string CCollectorWindow::Description() const { return m_description->toPlainText().toStdString(); }

std::string CCollectorWindow::DateText() const { return m_date->text().toStdString(); }

bool CCollectorWindow::Time(int& hour, int& minute, int& second) const
{
    if (!m_timeGiven->isChecked())
        return false;
    const QTime time = m_time->time();
    hour = time.hour();
    minute = time.minute();
    second = time.second();
    return true;
}

bool CCollectorWindow::MinimumLogs() const { return m_minimumLogs->isChecked(); }

void CCollectorWindow::Hide() { hide(); }

void CCollectorWindow::Finish() { done(QDialog::Accepted); }

void CCollectorWindow::Post(std::function<void()> call)
{
    QEvent* wake = nullptr;
    {
        // Made under the lock, so the window's thread sees it made.
        std::lock_guard<std::mutex> hold(m_postLock);
        m_posted.push_back(std::move(call));
        wake = new QEvent(kRunPostedEvent);
    }
    // Qt queues the event to the window's thread, and drops it with the
    // window: nothing runs on a widget that is gone.
    QCoreApplication::postEvent(this, wake);
}

void CCollectorWindow::DropPosted()
{
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> hold(m_postLock);
        dropped.swap(m_posted);
    }
    // The wake events already queued then find nothing to run.
}

bool CCollectorWindow::event(QEvent* e)
{
    // The type is read under the lock: a worker made this event, and our
    // lock (Qt's queue is invisible to the thread checker) hands it over.
    std::unique_lock<std::mutex> hold(m_postLock);
    if (e->type() != kRunPostedEvent) {
        hold.unlock();
        return QDialog::event(e);
    }
    std::vector<std::function<void()>> calls;
    calls.swap(m_posted);
    hold.unlock();
    for (const auto& call : calls)
        call();
    return true;
}

void CCollectorWindow::reject()
{
    if (m_events && !m_events->OnCloseRequested())
        return;
    QDialog::reject();
}

} // namespace Trailsift
