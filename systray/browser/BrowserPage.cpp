#include "systray/browser/BrowserPage.h"

CBrowserPage::CBoxScope::~CBoxScope()
{
    // The page is a child of its view, and the view's deletion waits for
    // this: the page is still here.
    if (--m_page.m_boxes == 0 && m_page.m_doomedView)
        m_page.m_doomedView->deleteLater();
}

void CBrowserPage::DeleteViewWhenIdle(QWidget* view)
{
    // A deferred delete posted inside a box's nested loop would run in
    // that very loop, under the page's code: it waits for the box.
    if (BoxOpen())
        m_doomedView = view;
    else
        view->deleteLater();
}

void CBrowserPage::javaScriptAlert(const QUrl& origin, const QString& text)
{
    CBoxScope box(*this);
    QWebEnginePage::javaScriptAlert(origin, text);
}

bool CBrowserPage::javaScriptConfirm(const QUrl& origin, const QString& text)
{
    CBoxScope box(*this);
    return QWebEnginePage::javaScriptConfirm(origin, text);
}

bool CBrowserPage::javaScriptPrompt(const QUrl& origin, const QString& text, const QString& value, QString* result)
{
    CBoxScope box(*this);
    return QWebEnginePage::javaScriptPrompt(origin, text, value, result);
}

QStringList CBrowserPage::chooseFiles(FileSelectionMode mode, const QStringList& old, const QStringList& types)
{
    CBoxScope box(*this);
    return QWebEnginePage::chooseFiles(mode, old, types);
}
