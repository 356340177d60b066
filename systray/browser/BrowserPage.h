#pragma once
// A browser window's page that knows when a box of its own is open: an
// alert, a confirm, a prompt or a file picker runs a nested event loop
// with the page's and the view's code below it on the stack, so the view
// must not be deleted before the box has returned.
#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

class CBrowserPage : public QWebEnginePage {
public:
    explicit CBrowserPage(QObject* parent) : QWebEnginePage(parent) {}

    bool BoxOpen() const { return m_boxes > 0; }
    // Deletes `view` (the page's own view) once no box of the page is on
    // the stack: through the event loop now, or when the last box returns.
    void DeleteViewWhenIdle(QWidget* view);

protected:
    void javaScriptAlert(const QUrl& origin, const QString& text) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& text) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& text, const QString& value, QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& old, const QStringList& types) override;

private:
    // Counts a box for the time of one call of the base class.
    class CBoxScope {
    public:
        explicit CBoxScope(CBrowserPage& page) : m_page(page) { ++m_page.m_boxes; }
        ~CBoxScope();
        CBoxScope(const CBoxScope&) = delete;
        CBoxScope& operator=(const CBoxScope&) = delete;

    private:
        CBrowserPage& m_page;
    };

    int m_boxes = 0;
    QPointer<QWidget> m_doomedView;
};
