/*
 * Builds the root widget, keeping the providers by reference and setting its object name.
 */
#include "app/tavlin_app.h"

#include "app/app_providers.h"

namespace tavlin
{

TavlinApp::TavlinApp(AppProviders &providers, QWidget *parent)
    : QWidget(parent), m_providers(providers)
{
    setObjectName(QStringLiteral("TavlinApp"));
}

} // namespace tavlin
