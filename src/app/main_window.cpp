/*
 * The main window holds a margin-free vertical layout with exactly one content widget. It places
 * itself on a screen, raises itself for a second start, and swaps its content.
 */
#include "app/main_window.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace tavlin
{

MainWindow::MainWindow(QWidget *parent) : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Starting with a placeholder means m_content is set from the beginning.
    auto *placeholder = new QWidget(this);
    placeholder->setObjectName(QStringLiteral("placeholder"));
    setContent(placeholder);
}

void MainWindow::prepare()
{
    setWindowTitle(QStringLiteral("Tavlin Workspaces"));
    setWindowState(Qt::WindowNoState); // not full-screen, maximised or minimised
    setMinimumSize(kMinimumSize);
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    // Both lookups can return null when no screen is known; the window is then only resized.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        setScreen(screen);
        setGeometry(centredGeometry(kInitialSize, screen->availableGeometry()));
    } else {
        resize(kInitialSize);
    }
}

void MainWindow::showAndFocus()
{
    setWindowIcon(QIcon(QStringLiteral(":/assets/icon.png")));
    show();
    raise();
    activateWindow();
}

void MainWindow::bringToFront()
{
    // Clears only the minimised flag, so a maximised or full-screen window stays that way.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::setContent(QWidget *content)
{
    // Without this guard, passing the current content would schedule it for deletion while it is
    // still kept.
    if (m_content == content)
        return;
    if (m_content) {
        m_layout->removeWidget(m_content);
        m_content->hide();
        // Deletion is deferred, so a call made from the old content's own handlers does not delete
        // it while they still run.
        m_content->deleteLater();
    }
    m_content = content;
    if (content)
        m_layout->addWidget(content);
}

QRect MainWindow::centredGeometry(QSize size, const QRect &available)
{
    // With an area of 1920 by 1080 at the origin and a size of 1280 by 800, the result is x 320
    // and y 140. A window wider than the area gets an offset of 0, so its left edge sits at the
    // area's left edge.
    const int x = available.x() + std::max(0, (available.width() - size.width()) / 2);
    const int y = available.y() + std::max(0, (available.height() - size.height()) / 2);
    return QRect(QPoint(x, y), size);
}

} // namespace tavlin
