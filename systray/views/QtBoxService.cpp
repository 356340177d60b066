#include "systray/views/QtBoxService.h"

#include <QMessageBox>

void CQtBoxService::ShowBox(const std::wstring& text, const std::wstring& caption)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdWString(caption),
                                QString::fromStdWString(text), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("trayAlert"));
    // Plain text: the words may come from a configuration or a skin.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}
