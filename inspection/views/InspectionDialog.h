#pragma once
// The inspection's window (Qt 6 Widgets): the animation, the progress bar
// and, in the bottom band, either the status list and "Save Inspection" or
// the report mode's slogan, link and view button. The status list wraps its
// lines and grows, the window with it, until its last line shows whole. It
// holds no logic: the user's commands go to the session, and the session
// drives it through IInspectionView.
#include "inspection/session/InspectionView.h"

#include <QDialog>
#include <QRect>
#include <functional>

class QAction;
class QLabel;
class QListWidget;
class QMovie;
class QProgressBar;
class QPushButton;
class QTimer;

namespace Lookglass {

class CInspectionSession;

// The dialog's size in dialog units, converted by the default font.
inline constexpr int kDialogWidthDlu = 255;
inline constexpr int kDialogHeightDlu = 183;

// Dialog units to pixels by a font's base units (the average width of the
// Latin letters and the line height), as a dialog resource is laid out.
QRect DialogUnitsToPixels(const QRect& dlu, const QFont& font);

// The animation area: the engine folder's movie when it brings one, else
// the program's own frames of the scene (Artwork.h), fitted to the area
// with the aspect kept ("ShowAll").
class CAnimationView : public QWidget {
public:
    explicit CAnimationView(QWidget* parent);
    ~CAnimationView() override;
    // Plays the movie file, or the scene's own frames when it cannot be
    // read (an empty path included). Each end is one still picture.
    void Play(AnimationScene scene, const QString& moviePath);
    // Halts where it is; the picture stays.
    void Stop();
    bool IsPlaying() const;
    // The movie that plays; empty while the own frames show.
    QString FileName() const;
    AnimationScene Scene() const { return m_scene; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void DropMovie();

    QMovie* m_movie = nullptr;
    QTimer* m_frames = nullptr; // steps the own inspecting frames
    AnimationScene m_scene = AnimationScene::Inspecting;
    int m_frame = 0;
};

class CInspectionDialog : public QDialog, public IInspectionView {
public:
    CInspectionDialog();
    ~CInspectionDialog() override;

    // The session the user's commands go to; set once it exists.
    void SetSession(CInspectionSession* session) { m_session = session; }
    // Called after Finish (the program leaves its event loop there).
    void SetOnFinished(std::function<void(InspectionEnd)> onFinished) { m_onFinished = std::move(onFinished); }

    void ShowLayout(bool reportMode, bool silent) override;
    void PlayAnimation(AnimationScene scene, const std::wstring& moviePath) override;
    void StopAnimation() override;
    void AddStatusLine(const std::wstring& text) override;
    void SetProgress(int percent) override;
    void ShowWaiting() override;
    void ShowComplete(bool reportMode) override;
    void ShowNoReport(bool reportMode) override;
    bool OpenUrl(const std::wstring& target) override;
    std::wstring AskSaveReportPath(const std::wstring& suggested) override;
    bool AskReplaceFile(const std::wstring& path) override;
    void ShowSaveFailed(const std::wstring& why) override;
    void ShowReportSaved(const std::wstring& path) override;
    void ShowZipResult(const std::wstring& zipPath, bool ok) override;
    void Finish(InspectionEnd end) override;

    bool IsSilent() const { return m_silent; }
    bool IsFinished() const { return m_finished; }
    InspectionEnd End() const { return m_end; }
    // Shows the dialog unless the run is silent.
    void ShowUnlessSilent();
    // The About box (window-modal, returns at once).
    void ShowAbout();

    // Escape and the stop button.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    void Build();
    // A control's rectangle in pixels from its dialog units.
    QRect Placed(QWidget* widget, const QRect& dlu) const;
    void Place(QWidget* widget, int x, int y, int width, int height);
    // The status list as high as its last line needs (at least its one
    // line, at most what the screen leaves), the band below it moved down
    // and the window grown by as much.
    void FitStatusToLastLine();
    void LayOutBand();
    void SetReportColours(bool reportMode);
    // The user's stop is under way: the session waits for the engine.
    bool IsStopping() const;

    CInspectionSession* m_session = nullptr;
    std::function<void(InspectionEnd)> m_onFinished;
    bool m_silent = false;
    bool m_finished = false;
    bool m_waiting = false; // ShowWaiting came: a stop is under way
    bool m_reportMode = false;
    QSize m_designSize;     // the window as its dialog units make it
    int m_statusHeight = 0; // the status list's height in pixels
    InspectionEnd m_end = InspectionEnd::Done;

    CAnimationView* m_animation = nullptr;
    QProgressBar* m_progress = nullptr;
    QListWidget* m_status = nullptr;
    QLabel* m_slogan = nullptr;
    QPushButton* m_view = nullptr;
    QPushButton* m_stop = nullptr;
    QLabel* m_link = nullptr;
    QPushButton* m_save = nullptr;
    QAction* m_about = nullptr;
};

} // namespace Lookglass
