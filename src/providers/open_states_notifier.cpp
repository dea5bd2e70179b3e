/*
 * Keeps the list of open tabs from two sources. The base class follows the watched query. refresh
 * reloads everything when the repository reports a renumbering. Both replace the list and emit
 * changed.
 */
#include "providers/open_states_notifier.h"

#include "data/repositories/open_state_repository.h"
#include "support/async.h"

#include <QPointer>
#include <QStringList>

Q_LOGGING_CATEGORY(lcOpenStates, "tavlin.openstates")

namespace tavlin
{

OpenStatesNotifier::OpenStatesNotifier(OpenStateRepository &repository, QObject *parent)
    : ListNotifier<OpenState>(repository.watchAll(), parent), m_repository(repository)
{
    QPointer<OpenStatesNotifier> self(this);
    // The listener holds a QPointer, so a call after the notifier is destroyed starts nothing.
    m_repository.setReorderListener([self] {
        if (self)
            startDetached(self->refresh(), QStringLiteral("[OpenStates] refresh"));
    });
}

QCoro::Task<void> OpenStatesNotifier::refresh()
{
    QPointer<OpenStatesNotifier> self(this);
    auto rows = co_await m_repository.getAll();
    // Skips the update when the notifier was destroyed while the rows were loading.
    if (!self)
        co_return;
    QStringList entries;
    entries.reserve(qsizetype(rows.size()));
    for (const OpenState &row : rows)
        entries << QStringLiteral("%1:%2").arg(row.itemId).arg(row.sortOrder);
    setList(std::make_shared<const List>(std::move(rows)));
    qCDebug(lcOpenStates).noquote()
        << QStringLiteral("[OpenStates] refresh: ") + entries.join(QStringLiteral(", "));
    Q_EMIT changed();
}

} // namespace tavlin
