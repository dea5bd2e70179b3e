#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>

class QVBoxLayout;

namespace tavlin
{

// The one main window. It shows an empty placeholder until the interface has been started,
// which then puts its root view in with setContent.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    static constexpr QSize kInitialSize{1280, 800};
    static constexpr QSize kMinimumSize{600, 500};

    explicit MainWindow(QWidget *parent = nullptr);

    // Title, size and minimum size, normal state, centred on the screen under the pointer
    // (the primary screen when none is).
    void prepare();
    // Sets the icon, shows the window and gives it the keyboard focus.
    void showAndFocus();
    // Brings the window back to the front (restoring it when minimised), for a second start.
    void bringToFront();

    // Replaces what the window shows; the window takes ownership. The old content is deleted.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // Where a window of the given size sits centred in an available area; a window larger
    // than the area keeps its title bar inside it.
    static QRect centredGeometry(QSize size, const QRect &available);

private:
    QVBoxLayout *m_layout;
    QPointer<QWidget> m_content;
};

} // namespace tavlin
