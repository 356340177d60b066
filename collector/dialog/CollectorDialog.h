#pragma once
// The collector dialog's logic, free of any display: what the dialog shows,
// what its button does, and the two workers (the collection and the agent
// restart). The widgets sit behind ICollectorView; the workers reach them
// only through the view's Post, which queues a call to the view's thread.
#include "collector/dialog/IssueInfo.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace Trailsift {

class COutput;

// What the user does in the dialog (called on the view's thread).
class IDialogEvents {
public:
    virtual ~IDialogEvents() = default;
    virtual void OnCollect() = 0;
    virtual void OnRestartAgent() = 0;
    // False keeps the window (it is only hidden while a worker runs).
    virtual bool OnCloseRequested() = 0;
};

// The dialog's widgets. Every call but Post comes from the view's thread.
class ICollectorView {
public:
    virtual ~ICollectorView() = default;
    // The Qt dialog (collector/ui/).
    static std::unique_ptr<ICollectorView> Create();

    virtual void SetListener(IDialogEvents* events) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetIntroduction(const std::string& text) = 0;
    // False when the file holds no usable icon (the window keeps its own).
    virtual bool SetIcon(const std::string& path) = 0;
    virtual void AppendStatus(const std::string& text) = 0;
    virtual void SetButton(const std::string& text, bool enabled) = 0;
    virtual void SetButtonEnabled(bool enabled) = 0;
    virtual std::string Description() const = 0;
    // The date as the date box shows it.
    virtual std::string DateText() const = 0;
    // False while the "no time" state is chosen.
    virtual bool Time(int& hour, int& minute, int& second) const = 0;
    virtual bool MinimumLogs() const = 0;
    virtual void Hide() = 0;
    // Ends the dialog.
    virtual void Finish() = 0;
    // Runs `call` later on the view's thread; safe from any thread.
    virtual void Post(std::function<void()> call) = 0;
    // Forgets the calls posted so far: their target is going away.
    virtual void DropPosted() = 0;
};

// Where the dialog's icon "systemTrailsift.ico" may lie.
struct CDialogFolders {
    std::string trayIcons; // "" when there is none
    std::string program;
    static CDialogFolders Real();
};

class CCollectorDialog : public IDialogEvents {
public:
    struct CJobs {
        // One collection; runs on a worker thread.
        std::function<void(bool minimumLogs)> collect;
        // The agent restart; runs on a worker thread.
        std::function<void()> restartAgent;
    };

    // Output lines go to the status box from now until destruction.
    CCollectorDialog(ICollectorView& view, COutput& out, CJobs jobs, CDialogFolders folders);
    // Waits for the workers: a collection that stopped the agent always
    // gets to start it again.
    ~CCollectorDialog() override;
    CCollectorDialog(const CCollectorDialog&) = delete;
    CCollectorDialog& operator=(const CCollectorDialog&) = delete;

    // Fills the dialog as it opens.
    void Open();

    void OnCollect() override;
    void OnRestartAgent() override;
    bool OnCloseRequested() override;

    // Set before the collection starts, read by it.
    const CIssueInfo& Issue() const { return m_issue; }
    bool Busy() const { return m_running > 0; }
    void WaitForWorkers();

    static constexpr char kTitle[] = "Veltrix Lucenta Service Trailsift Tool";
    static constexpr char kServiceName[] = "Veltrix Lucenta Service";
    static constexpr char kIconName[] = "systemTrailsift.ico";
    static std::string Introduction();

private:
    // False when no thread could be made (reported as an output line).
    bool Start(std::thread& slot, std::function<void()> job, void (CCollectorDialog::*ended)());
    void CollectionEnded();
    void RestartEnded();
    void WorkerEnded();

    ICollectorView& m_view;
    COutput& m_out;
    CJobs m_jobs;
    CDialogFolders m_folders;
    CIssueInfo m_issue;
    bool m_started = false;
    bool m_closeWhenIdle = false;
    int m_running = 0;
    std::thread m_collectThread;
    std::thread m_restartThread;
};

} // namespace Trailsift
