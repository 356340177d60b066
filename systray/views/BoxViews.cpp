#include "systray/views/BoxViews.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "systray/icons/IconImage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <climits>
#include <cstdlib>
#include <map>

const char kTimedDialogName[] = "timedDialog";
const char kTimedMessageBoxName[] = "timedMessageBox";

namespace {

using Box = CTimedMessageBox;

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }

// The box's own time-out: a single shot armed for the time left, fired
// again while the box's clock says it is early; `expire` ends the box.
void ArmTimeout(QWidget* window, const std::shared_ptr<Box>& box, std::function<void()> expire)
{
    const int64_t left = box->RemainingMs();
    if (left < 0)
        return;
    auto* timer = new QTimer(window);
    timer->setObjectName(QStringLiteral("timeout"));
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    auto arm = [timer](int64_t ms) { timer->start(static_cast<int>(ms < INT_MAX ? ms : INT_MAX)); };
    QObject::connect(timer, &QTimer::timeout, window, [box, expire, arm] {
        if (box->Expired()) {
            box->TimerExpired();
            expire();
        }
        else
            arm(box->RemainingMs());
    });
    arm(left);
}

// The frames of an icon file at 16 and 32 pixels (the nearest frame
// scaled when the file has no such size), read by the tray's own icon
// reader; null when the file is missing or not a valid icon file.
QIcon LoadIcon(const std::wstring& path)
{
    if (path.empty())
        return QIcon();
    std::vector<QImage> frames;
    std::string why;
    if (!SysTray::CIconImage::LoadFrames(Platform::WideToUtf8(path), frames, why)) {
        QVN_LOG(CTimedMessageBox::logger, WARN,
                L"The box's icon " << path << L" is not shown: " << Platform::Utf8ToWide(why));
        return QIcon();
    }
    QIcon icon;
    for (int size : {16, 32}) {
        const QImage* best = nullptr;
        for (const QImage& frame : frames)
            if (!best || std::abs(frame.width() - size) < std::abs(best->width() - size))
                best = &frame;
        if (best)
            icon.addPixmap(QPixmap::fromImage(best->scaled(size, size, Qt::IgnoreAspectRatio,
                                                           Qt::SmoothTransformation)));
    }
    return icon;
}

// Shows the box beside the program's other windows: a box blocks none of
// them, so two boxes can be answered in either order. True when the window
// is shown.
bool BringToFront(QWidget* window, bool topmost)
{
    window->setWindowModality(Qt::NonModal);
    window->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
    window->show();
    window->raise();
    window->activateWindow();
    return window->isVisible() || window->isActiveWindow();
}

// Dialog 129: 382 x 94 dialog units; the units come from the desktop's
// default font as the system measures them (average width of the letters,
// line height).
// What both box windows do at their end: the box is answered once, with
// the result that ended the window (a window taken down with the program
// still answers its caller, with "failed"), and the window deletes itself.
template <typename Window>
class CBoxWindow : public Window {
public:
    void End(int result)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_result = result;
        this->done(result);
    }

protected:
    explicit CBoxWindow(std::shared_ptr<Box> box) : m_box(std::move(box))
    {
        this->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(this, &QDialog::finished, this, [this] {
            m_box->Finish(m_result);
            this->deleteLater();
        });
        ArmTimeout(this, m_box, [this] { End(Box::kTimedOut); });
    }
    ~CBoxWindow() override { m_box->Finish(m_ended ? m_result : Box::kFailed); }

    // The title bar's close button and Alt+F4: `result`, or nothing when 0.
    void CloseWith(QCloseEvent* e, int result)
    {
        if (m_ended) {
            e->accept();
            return;
        }
        e->ignore();
        if (result != 0)
            End(result);
    }

    const std::shared_ptr<Box> m_box;
    bool m_ended = false;
    int m_result = Box::kTimedOut;
};

class CTimedDialog : public CBoxWindow<QDialog> {
public:
    explicit CTimedDialog(std::shared_ptr<Box> box) : CBoxWindow(std::move(box))
    {
        setObjectName(QString::fromLatin1(kTimedDialogName));
        Build();
    }

protected:
    // The title bar's close button and Alt+F4.
    void closeEvent(QCloseEvent* e) override { CloseWith(e, Box::kClose); }
    // Esc is no button of this dialog.
    void reject() override {}

private:
    QRect Units(int x, int y, int w, int h) const
    {
        const QFontMetrics metrics(font());
        const int letters =
            metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        const int baseX = (letters / 26 + 1) / 2;
        const int baseY = metrics.height();
        return QRect(x * baseX / 4, y * baseY / 8, w * baseX / 4, h * baseY / 8);
    }

    void Build()
    {
        const CBoxLayout& layout = m_box->Layout();
        setWindowTitle(Q(layout.title));
        setFixedSize(Units(0, 0, 382, 94).size());

        const QIcon icon = LoadIcon(layout.iconPath);
        auto* iconLabel = new QLabel(this);
        iconLabel->setObjectName(QStringLiteral("icon"));
        iconLabel->setGeometry(Units(10, 16, 18, 18));
        if (!icon.isNull()) {
            setWindowIcon(icon);
            iconLabel->setPixmap(icon.pixmap(iconLabel->size()));
        }

        auto* message = new QLabel(Q(layout.message), this);
        message->setObjectName(QStringLiteral("message"));
        // The host's text is shown as it is, never as markup.
        message->setTextFormat(Qt::PlainText);
        message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        message->setWordWrap(true);
        message->setGeometry(Units(41, 3, 337, 71));

        const struct {
            int result;
            int x;
            const char* name;
        } places[] = {{Box::kYes, 93, "yes"}, {Box::kOk, 150, "ok"}, {Box::kNo, 204, "no"}};
        for (const auto& place : places) {
            auto* button = new QPushButton(this);
            button->setObjectName(QString::fromLatin1(place.name));
            button->setGeometry(Units(place.x, 74, 77, 16));
            button->setAutoDefault(true);
            button->hide();
            const int result = place.result;
            connect(button, &QPushButton::clicked, this, [this, result] { End(result); });
            m_buttons[result] = button;
        }
        for (const CBoxLayout::CButton& shown : layout.buttons) {
            m_buttons[shown.result]->setText(Q(shown.label));
            m_buttons[shown.result]->show();
        }
    }

public:
    void Focus()
    {
        if (QPushButton* button = m_buttons[m_box->Layout().focusResult]) {
            button->setDefault(true);
            button->setFocus(Qt::OtherFocusReason);
        }
    }

private:
    std::map<int, QPushButton*> m_buttons;
};

QMessageBox::Icon MessageIcon(CBoxLayout::Icon icon)
{
    switch (icon) {
    case CBoxLayout::kErrorIcon: return QMessageBox::Critical;
    case CBoxLayout::kQuestionIcon: return QMessageBox::Question;
    case CBoxLayout::kWarningIcon: return QMessageBox::Warning;
    case CBoxLayout::kInformationIcon: return QMessageBox::Information;
    case CBoxLayout::kNoIcon: break;
    }
    return QMessageBox::NoIcon;
}

// The message box: its buttons in the order of its type, the result of
// each button its own; Esc and the close button give the close result,
// and are refused when there is none.
class CTimedMessageBoxView : public CBoxWindow<QMessageBox> {
public:
    explicit CTimedMessageBoxView(std::shared_ptr<Box> box) : CBoxWindow(std::move(box))
    {
        setObjectName(QString::fromLatin1(kTimedMessageBoxName));
        const CBoxLayout& layout = m_box->Layout();
        setWindowTitle(Q(layout.title));
        setText(Q(layout.message));
        setIcon(MessageIcon(layout.icon));
        setTextFormat(Qt::PlainText);
        for (const CBoxLayout::CButton& shown : layout.buttons) {
            QPushButton* button = addButton(Q(shown.label), QMessageBox::ActionRole);
            button->setObjectName(QStringLiteral("button%1").arg(shown.result));
            m_results[button] = shown.result;
            if (shown.result == layout.focusResult)
                setDefaultButton(button);
            if (layout.escapeCloses && shown.result == layout.closeResult)
                setEscapeButton(button);
        }
        // Noted before the box closes itself for the button.
        connect(this, &QMessageBox::buttonClicked, this, [this](QAbstractButton* button) {
            const auto found = m_results.find(button);
            if (!m_ended && found != m_results.end()) {
                m_ended = true;
                m_result = found->second;
            }
        });
    }

protected:
    void closeEvent(QCloseEvent* e) override { CloseWith(e, m_box->Layout().closeResult); }

private:
    std::map<QAbstractButton*, int> m_results;
};

} // namespace

std::unique_ptr<IBoxViews> IBoxViews::Create() { return std::make_unique<CQtBoxViews>(); }

bool CQtBoxViews::Show(const std::shared_ptr<CTimedMessageBox>& box)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QVN_LOG(CTimedMessageBox::logger, ERROR, L"[CQtBoxViews::Show] No application to show the box in");
        return false;
    }
    const CBoxLayout& layout = box->Layout();
    if (layout.kind == CBoxLayout::kDialog) {
        auto* dialog = new CTimedDialog(box);
        box->Initialised();
        if (BringToFront(dialog, layout.topmost))
            QVN_LOG(CTimedMessageBox::logger, DEBUG,
                    L"SetForegroundWindow method succeeded in making window foreground");
        else
            QVN_LOG(CTimedMessageBox::logger, ERROR, L"SetForegroundWindow method failed in making window foreground");
        dialog->Focus();
        return true;
    }
    auto* messageBox = new CTimedMessageBoxView(box);
    box->Initialised();
    BringToFront(messageBox, layout.topmost);
    return true;
}
