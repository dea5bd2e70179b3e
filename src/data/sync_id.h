#pragma once

#include <QString>

namespace tavlin
{

// A fresh sync identifier: a random (version 4) UUID in its 36-character text form.
QString newSyncId();

} // namespace tavlin
