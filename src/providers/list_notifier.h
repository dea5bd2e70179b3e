#pragma once

#include "support/stream.h"

#include <QObject>

#include <memory>
#include <utility>
#include <vector>

namespace tavlin
{

// The signal side of the live list holders, so that views can connect to any of them.
class ListNotifierBase : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    // After the list has been replaced; synchronous, in connection order.
    void changed();
};

// Holds the current list of all rows of one table, fed by the repository's watched query. Every
// delivery replaces the list object (never edits it), so a reader may keep the pointer it was
// given and compare pointers to tell whether anything changed.
template <typename T> class ListNotifier : public ListNotifierBase
{
public:
    using List = std::vector<T>;
    using ListPtr = std::shared_ptr<const List>;

    const ListPtr &list() const { return m_list; }

protected:
    ListNotifier(const Stream<List> &source, QObject *parent)
        : ListNotifierBase(parent), m_list(std::make_shared<const List>())
    {
        m_subscription = source.listen(
            [this](const List &rows) { replace(std::make_shared<const List>(rows)); });
    }

    // Replaces the list without telling anyone; the caller emits `changed`.
    void setList(ListPtr list) { m_list = std::move(list); }

    void replace(ListPtr list)
    {
        setList(std::move(list));
        Q_EMIT changed();
    }

private:
    ListPtr m_list;
    Subscription m_subscription; // last member: cancelled first on destruction
};

} // namespace tavlin
