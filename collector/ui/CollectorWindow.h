#pragma once
// The collector dialog's widgets (Qt 6). It holds no logic: every user
// action goes to its IDialogEvents, and Post queues calls from the
// workers onto the widgets' thread.
#include "collector/dialog/CollectorDialog.h"

#include <QDialog>
#include <mutex>
#include <vector>

class QCheckBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;

namespace Trailsift {

class CCollectorWindow : public QDialog, public ICollectorView {
public:
    CCollectorWindow();

    void SetListener(IDialogEvents* events) override { m_events = events; }
    void SetTitle(const std::string& title) override;
    void SetIntroduction(const std::string& text) override;
    bool SetIcon(const std::string& path) override;
    void AppendStatus(const std::string& text) override;
    void SetButton(const std::string& text, bool enabled) override;
    void SetButtonEnabled(bool enabled) override;
    std::string Description() const override;
    std::string DateText() const override;
    bool Time(int& hour, int& minute, int& second) const override;
    bool MinimumLogs() const override;
    void Hide() override;
    void Finish() override;
    void Post(std::function<void()> call) override;
    void DropPosted() override;

    // Esc and the close box: asks the logic first.
    void reject() override;

protected:
    bool event(QEvent* e) override;

private:
    void Build();

    IDialogEvents* m_events = nullptr;
    // Calls posted by the workers; one event asks the window to run them.
    std::mutex m_postLock;
    std::vector<std::function<void()>> m_posted;
    QLabel* m_intro = nullptr;
    QPlainTextEdit* m_status = nullptr;
    QPlainTextEdit* m_description = nullptr;
    QDateEdit* m_date = nullptr;
    QCheckBox* m_timeGiven = nullptr;
    QTimeEdit* m_time = nullptr;
    QCheckBox* m_minimumLogs = nullptr;
    QPushButton* m_collect = nullptr;
};

} // namespace Trailsift
