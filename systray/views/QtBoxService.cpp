#include "systray/views/QtBoxService.h"

#include "logging/Logger.h"

#include <QMessageBox>
#include <QTimer>

namespace {

CLogger s_boxLogger("CQtBoxService");

} // namespace

void CQtBoxService::ShowBox(const std::wstring& text, const std::wstring& caption)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdWString(caption),
                                QString::fromStdWString(text), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("trayAlert"));
    // Plain text: the words may come from a configuration or a skin.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    const int seconds = m_closeAfterMs / 1000;
    // The timer goes with the box when the user closes it first.
    QTimer::singleShot(m_closeAfterMs, box, [box, seconds, text] {
        QVN_LOG(s_boxLogger, INFO, L"The box \"" << text << L"\" was not answered in " << seconds
                                                 << L" s; it is closed.");
        box->close();
    });
    box->show();
}
