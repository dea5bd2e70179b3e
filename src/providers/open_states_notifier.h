#pragma once

#include "data/records.h"
#include "providers/list_notifier.h"

#include <QCoro/QCoroTask>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcOpenStates)

namespace tavlin
{

class OpenStateRepository;

// All open tabs, ascending sort order. Besides following the watched query, it reloads the list
// whenever the repository has renumbered tabs (the repository's reorder listener is installed at
// creation). The list that arrives last wins.
class OpenStatesNotifier : public ListNotifier<OpenState>
{
public:
    explicit OpenStatesNotifier(OpenStateRepository &repository, QObject *parent = nullptr);

    const ListPtr &openStates() const { return list(); }

    // Loads all tabs, replaces the list, logs "[OpenStates] refresh: <itemId>:<sortOrder>, ..."
    // and notifies.
    QCoro::Task<void> refresh();

private:
    OpenStateRepository &m_repository;
};

} // namespace tavlin
