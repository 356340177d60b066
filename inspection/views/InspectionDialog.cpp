#include "inspection/views/InspectionDialog.h"

#include "inspection/session/InspectionSession.h"
#include "inspection/views/Artwork.h"

#include <QAction>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace Lookglass {

namespace {

const QColor kReportGrey(94, 94, 94);
const QColor kLinkBlue(0, 174, 239);
const int kBandFontPoints = 11;

QString ToQt(const std::wstring& text) { return QString::fromStdWString(text); }

// The controls' rectangles in dialog units (x, y, width, height).
struct DluRect {
    int x, y, width, height;
};
const DluRect kAnimationRect{0, 0, 255, 143};
const DluRect kProgressRect{0, 143, 255, 13};
const DluRect kStatusRect{0, 154, 255, 13};
const DluRect kSloganRect{6, 160, 120, 8};
const DluRect kViewRect{186, 161, 60, 17};
const DluRect kStopRect{187, 161, 60, 17};
const DluRect kLinkRect{6, 170, 120, 12};
const DluRect kSaveRect{0, 167, 255, 16};

QRect Dlu(const DluRect& r) { return QRect(r.x, r.y, r.width, r.height); }

// A label that reports clicks, as the link text does.
class CLinkLabel : public QLabel {
public:
    CLinkLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
        : QLabel(text, parent), m_onClick(std::move(onClick))
    {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        QLabel::mouseReleaseEvent(e);
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && m_onClick)
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
};

// Pixels between a status line's text and its row's edges.
const int kStatusMargin = 2;

// Lays `layout` out in lines of `width`, breaking at blanks and, where a
// word (a path) is wider than a line, inside it. Returns the height.
qreal WrapLines(QTextLayout& layout, qreal width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

// The status list's rows: each line wrapped whole at the list's width, so
// its end is never cut off.
class CWrappedLineDelegate : public QStyledItemDelegate {
public:
    explicit CWrappedLineDelegate(QListWidget* list) : QStyledItemDelegate(list), m_list(list) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        QTextLayout layout(index.data().toString(), m_list->font());
        const qreal height = WrapLines(layout, TextWidth());
        return QSize(m_list->viewport()->width(), static_cast<int>(std::ceil(height)) + 2 * kStatusMargin);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QTextLayout layout(index.data().toString(), m_list->font());
        WrapLines(layout, TextWidth());
        painter->save();
        painter->setPen(option.palette.color(QPalette::Text));
        layout.draw(painter, QPointF(option.rect.left() + kStatusMargin, option.rect.top() + kStatusMargin));
        painter->restore();
    }

private:
    qreal TextWidth() const { return std::max(1, m_list->viewport()->width() - 2 * kStatusMargin); }

    QListWidget* m_list;
};

bool IsAddress(const QString& target)
{
    return target.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           target.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

} // namespace

QRect DialogUnitsToPixels(const QRect& dlu, const QFont& font)
{
    // The base units of a dialog font: the average width of the 52 Latin
    // letters (rounded) and the line height; 4 x-units and 8 y-units each.
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    auto x = [baseX](int units) { return (units * baseX + 2) / 4; };
    auto y = [baseY](int units) { return (units * baseY + 4) / 8; };
    return QRect(x(dlu.x()), y(dlu.y()), x(dlu.width()), y(dlu.height()));
}

CAnimationView::CAnimationView(QWidget* parent) : QWidget(parent), m_frames(new QTimer(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_frames->setInterval(kFrameMs);
    connect(m_frames, &QTimer::timeout, this, [this] {
        m_frame = (m_frame + 1) % kInspectingFrames;
        update();
    });
}

CAnimationView::~CAnimationView() { DropMovie(); }

void CAnimationView::DropMovie()
{
    if (!m_movie)
        return;
    m_movie->stop();
    delete m_movie;
    m_movie = nullptr;
}

void CAnimationView::Play(AnimationScene scene, const QString& moviePath)
{
    DropMovie();
    m_frames->stop();
    m_scene = scene;
    m_frame = 0;
    if (!moviePath.isEmpty()) {
        auto* movie = new QMovie(moviePath, QByteArray(), this);
        // A file with a movie's header but no frame that reads counts as
        // none: starting reads the first frame at once.
        if (movie->isValid()) {
            connect(movie, &QMovie::frameChanged, this, [this] { update(); });
            movie->start();
            if (movie->state() == QMovie::Running || !movie->currentPixmap().isNull()) {
                m_movie = movie;
                update();
                return;
            }
        }
        delete movie;
    }
    // The finished run is one picture; only the run itself moves.
    if (scene == AnimationScene::Inspecting)
        m_frames->start();
    update();
}

void CAnimationView::Stop()
{
    m_frames->stop();
    if (m_movie && m_movie->state() == QMovie::Running)
        m_movie->setPaused(true);
}

bool CAnimationView::IsPlaying() const
{
    return m_movie ? m_movie->state() == QMovie::Running : m_frames->isActive();
}

QString CAnimationView::FileName() const { return m_movie ? m_movie->fileName() : QString(); }

void CAnimationView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!m_movie) {
        painter.drawImage(0, 0, DrawAnimationFrame(m_scene, m_frame, size()));
        return;
    }
    painter.fillRect(rect(), Qt::black);
    const QPixmap frame = m_movie->currentPixmap();
    if (frame.isNull())
        return;
    // "ShowAll": the whole frame, aspect kept, centred.
    const QSize fitted = frame.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, frame);
}

CInspectionDialog::CInspectionDialog() : QDialog(nullptr)
{
    Build();
}

CInspectionDialog::~CInspectionDialog() = default;

QRect CInspectionDialog::Placed(QWidget* widget, const QRect& dlu) const
{
    QRect pixels = DialogUnitsToPixels(dlu, font());
    // A text in a larger font than the dialog's keeps its whole height.
    pixels.setHeight(std::max(pixels.height(), QFontMetrics(widget->font()).height()));
    return pixels;
}

void CInspectionDialog::Place(QWidget* widget, int x, int y, int width, int height)
{
    widget->setGeometry(Placed(widget, QRect(x, y, width, height)));
}

void CInspectionDialog::FitStatusToLastLine()
{
    const int designHeight = Placed(m_status, Dlu(kStatusRect)).height();
    int height = designHeight;
    if (m_status->count() > 0) {
        // The rows are measured at the list's width as it is now (the
        // list's own layout keeps sizes measured before it was shown).
        m_status->doItemsLayout();
        const QRect last = m_status->visualItemRect(m_status->item(m_status->count() - 1));
        height = std::max(height, last.height() + 2 * m_status->frameWidth());
    }
    // Beyond the screen's height the list scrolls instead.
    if (const QScreen* where = screen())
        height = std::min(height, std::max(designHeight, where->availableGeometry().height() -
                                                             (m_designSize.height() - designHeight)));
    m_statusHeight = height;
    LayOutBand();
}

void CInspectionDialog::LayOutBand()
{
    // Report mode shows no status lines: its band keeps the design's place.
    const QRect status = Placed(m_status, Dlu(kStatusRect));
    const int grown = m_reportMode ? 0 : std::max(0, m_statusHeight - status.height());
    m_status->setGeometry(status.adjusted(0, 0, 0, grown));
    m_save->setGeometry(Placed(m_save, Dlu(kSaveRect)).translated(0, grown));
    // Without a report, "Close" stands in the save button's place.
    if (!m_reportMode && m_stop->isVisibleTo(this))
        m_stop->setGeometry(m_save->geometry());
    setFixedSize(m_designSize + QSize(0, grown));
}

void CInspectionDialog::Build()
{
    setObjectName(QStringLiteral("inspectionDialog"));
    setWindowTitle(QString::fromUtf8("Veltrix\xC2\xAE Peekwell"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(QGuiApplication::font());
    const QRect size = DialogUnitsToPixels(QRect(0, 0, kDialogWidthDlu, kDialogHeightDlu), font());
    m_designSize = size.size();
    setFixedSize(m_designSize);

    auto place = [this](QWidget* widget, const DluRect& r) { Place(widget, r.x, r.y, r.width, r.height); };

    // Our own icon: the title bar, the task bar and the About box.
    setWindowIcon(LookglassIcon());

    m_animation = new CAnimationView(this);
    m_animation->setObjectName(QStringLiteral("animation"));
    place(m_animation, kAnimationRect);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    place(m_progress, kProgressRect);

    m_status = new QListWidget(this);
    m_status->setObjectName(QStringLiteral("statusList"));
    m_status->setSelectionMode(QAbstractItemView::NoSelection);
    m_status->setFocusPolicy(Qt::NoFocus);
    m_status->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_status->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_status->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_status->setFrameShape(QFrame::Box);
    m_status->setItemDelegate(new CWrappedLineDelegate(m_status));
    place(m_status, kStatusRect);
    m_statusHeight = m_status->height();

    QFont bandFont = font();
    bandFont.setPointSize(kBandFontPoints);

    m_slogan = new QLabel(QStringLiteral("See IT all with Veltrix."), this);
    m_slogan->setObjectName(QStringLiteral("slogan"));
    m_slogan->setFont(bandFont);
    place(m_slogan, kSloganRect);

    m_view = new QPushButton(QStringLiteral("View Report"), this);
    m_view->setObjectName(QStringLiteral("viewReport"));
    place(m_view, kViewRect);
    connect(m_view, &QPushButton::clicked, this, [this] {
        if (m_session)
            m_session->ViewReport();
    });

    m_stop = new QPushButton(QStringLiteral("Stop Inspection"), this);
    m_stop->setObjectName(QStringLiteral("stopInspection"));
    place(m_stop, kStopRect);
    connect(m_stop, &QPushButton::clicked, this, [this] { reject(); });

    m_link = new CLinkLabel(QStringLiteral("Get Veltrix"), this, [this] {
        if (m_session)
            m_session->OpenProductLink();
    });
    m_link->setObjectName(QStringLiteral("productLink"));
    m_link->setFont(bandFont);
    place(m_link, kLinkRect);

    m_save = new QPushButton(QStringLiteral("Save Inspection"), this);
    m_save->setObjectName(QStringLiteral("saveInspection"));
    m_save->setDefault(true);
    place(m_save, kSaveRect);
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (m_session)
            m_session->SaveReport();
    });

    m_about = new QAction(QStringLiteral("&About Peekwell..."), this);
    m_about->setObjectName(QStringLiteral("about"));
    connect(m_about, &QAction::triggered, this, [this] { ShowAbout(); });

    // The colours of both bands; the grey background only in report mode.
    QPalette sloganPalette = m_slogan->palette();
    sloganPalette.setColor(QPalette::WindowText, Qt::white);
    m_slogan->setPalette(sloganPalette);
    QPalette linkPalette = m_link->palette();
    linkPalette.setColor(QPalette::WindowText, kLinkBlue);
    m_link->setPalette(linkPalette);

    // Until the command line chose the layout, the band stays empty.
    for (QWidget* widget : {static_cast<QWidget*>(m_link), static_cast<QWidget*>(m_slogan),
                            static_cast<QWidget*>(m_view), static_cast<QWidget*>(m_stop),
                            static_cast<QWidget*>(m_save), static_cast<QWidget*>(m_status)})
        widget->hide();
}

void CInspectionDialog::SetReportColours(bool reportMode)
{
    QPalette palette = QGuiApplication::palette();
    if (reportMode)
        palette.setColor(QPalette::Window, kReportGrey);
    setPalette(palette);
    setAutoFillBackground(reportMode);
    // The children keep their own colours (setPalette above resets only
    // what they did not set themselves).
}

void CInspectionDialog::ShowLayout(bool reportMode, bool silent)
{
    m_silent = silent;
    if (silent) {
        hide();
        return;
    }
    m_reportMode = reportMode;
    m_stop->setEnabled(false);
    m_stop->hide();
    SetReportColours(reportMode);
    if (reportMode) {
        m_save->hide();
        m_status->hide();
        m_link->show();
        m_slogan->show();
        m_view->setText(QStringLiteral("Scanning ..."));
        m_view->show();
    } else {
        m_view->hide();
        m_link->hide();
        m_slogan->hide();
        m_save->show();
        m_status->show();
    }
    m_view->setEnabled(false);
    m_save->setEnabled(false);
    FitStatusToLastLine();
    update();
}

void CInspectionDialog::PlayAnimation(AnimationScene scene, const std::wstring& moviePath)
{
    // Nobody sees a silent run: nothing to step through.
    if (m_silent)
        return;
    m_animation->Play(scene, ToQt(moviePath));
}

void CInspectionDialog::StopAnimation() { m_animation->Stop(); }

void CInspectionDialog::AddStatusLine(const std::wstring& text)
{
    if (m_silent)
        return;
    m_status->addItem(ToQt(text));
    FitStatusToLastLine();
    m_status->scrollToBottom();
    m_status->repaint();
}

void CInspectionDialog::SetProgress(int percent) { m_progress->setValue(std::clamp(percent, 0, 100)); }

void CInspectionDialog::ShowWaiting()
{
    // No second command while the engine stops.
    m_waiting = true;
    m_view->setEnabled(false);
    m_save->setEnabled(false);
    setCursor(Qt::BusyCursor);
}

void CInspectionDialog::ShowComplete(bool reportMode)
{
    unsetCursor();
    m_stop->setText(QStringLiteral("Close"));
    QPushButton* chosen = reportMode ? m_view : m_save;
    if (reportMode)
        m_view->setText(QStringLiteral("View Report"));
    m_save->setDefault(!reportMode);
    m_view->setDefault(reportMode);
    chosen->setEnabled(true);
    chosen->setFocus();
}

void CInspectionDialog::ShowNoReport(bool reportMode)
{
    unsetCursor();
    // Nothing to view or save: the band's button becomes the way out.
    QPushButton* replaced = reportMode ? m_view : m_save;
    m_stop->setGeometry(replaced->geometry());
    replaced->setEnabled(false);
    replaced->hide();
    m_stop->setText(QStringLiteral("Close"));
    m_stop->setEnabled(true);
    m_stop->show();
    LayOutBand();
    m_save->setDefault(false);
    m_view->setDefault(false);
    m_stop->setDefault(true);
    m_stop->setFocus();
}

bool CInspectionDialog::OpenUrl(const std::wstring& target)
{
    const QString text = ToQt(target);
    if (text.isEmpty())
        return false;
    const QUrl url = IsAddress(text) ? QUrl(text) : QUrl::fromLocalFile(QFileInfo(text).absoluteFilePath());
    return QDesktopServices::openUrl(url);
}

std::wstring CInspectionDialog::AskSaveReportPath(const std::wstring& suggested)
{
    // Never the working folder, which may be the program's.
    const QString start = suggested.empty() ? QDir::homePath() : ToQt(suggested);
    QFileDialog dialog(this, QStringLiteral("Save Inspection Report"), start, QStringLiteral("All Files (*)"));
    dialog.setObjectName(QStringLiteral("saveReportDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The session asks before replacing a file; the folder must exist.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    for (;;) {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return std::wstring();
        const QString chosen = dialog.selectedFiles().constFirst();
        const QString folder = QFileInfo(chosen).absolutePath();
        if (QFileInfo(folder).isDir())
            return chosen.toStdWString();
        // Not a cancel: say why and let the user choose again.
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Save Inspection Report"),
                        QStringLiteral("The folder %1 does not exist.").arg(folder), QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("folderMissingBox"));
        box.exec();
    }
}

bool CInspectionDialog::AskReplaceFile(const std::wstring& path)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Save Inspection Report"),
                    ToQt(path) + QStringLiteral(" already exists.\nDo you want to replace it?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("replaceBox"));
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CInspectionDialog::ShowSaveFailed(const std::wstring& why)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Save Inspection Report"), ToQt(why), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("saveFailedBox"));
    box.exec();
}

void CInspectionDialog::ShowReportSaved(const std::wstring& path)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Save Inspection Report"),
                    QStringLiteral("The inspection report was saved to %1.").arg(ToQt(path)), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("reportSavedBox"));
    box.exec();
}

void CInspectionDialog::ShowZipResult(const std::wstring& zipPath, bool /*ok*/)
{
    // The failed files have their own status lines already; the zip's
    // place is shown on the progress bar only.
    m_progress->setToolTip(ToQt(zipPath));
}

void CInspectionDialog::Finish(InspectionEnd end)
{
    if (m_finished)
        return;
    m_finished = true;
    m_end = end;
    unsetCursor();
    done(end == InspectionEnd::Done ? QDialog::Accepted : QDialog::Rejected);
    if (m_onFinished)
        m_onFinished(end);
}

void CInspectionDialog::ShowUnlessSilent()
{
    if (!m_silent && !m_finished)
        show();
}

void CInspectionDialog::ShowAbout()
{
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Veltrix Peekwell"),
                                QStringLiteral("Veltrix Peekwell Version 1.0"), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("aboutBox"));
    box->setIconPixmap(windowIcon().pixmap(32, 32));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool CInspectionDialog::IsStopping() const { return m_waiting || (m_session && m_session->IsStopping()); }

void CInspectionDialog::reject()
{
    if (m_finished || !m_session) {
        QDialog::reject();
        return;
    }
    // A second Escape while the engine stops (its wait handles events).
    if (IsStopping())
        return;
    // The session stops the engine and then finishes the dialog.
    m_session->Stop();
}

void CInspectionDialog::closeEvent(QCloseEvent* e)
{
    if (m_finished || !m_session) {
        e->accept();
        return;
    }
    e->ignore();
    if (IsStopping())
        return;
    m_session->Close();
}

void CInspectionDialog::contextMenuEvent(QContextMenuEvent* e)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("contextMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(m_about);
    menu->popup(e->globalPos());
    e->accept();
}

void CInspectionDialog::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Lines added while hidden were measured before the list had its width.
    FitStatusToLastLine();
    m_status->scrollToBottom();
    // A silent run is never seen.
    if (m_silent)
        QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
}

} // namespace Lookglass
