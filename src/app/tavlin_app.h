#pragma once

#include <QWidget>

namespace tavlin
{

class AppProviders;

// The root of the user interface: everything below it obtains its services and state holders
// from the composition root it is given. Until the views exist it is an empty surface.
class TavlinApp : public QWidget
{
    Q_OBJECT
public:
    explicit TavlinApp(AppProviders &providers, QWidget *parent = nullptr);

    AppProviders &providers() const { return m_providers; }

private:
    AppProviders &m_providers;
};

} // namespace tavlin
