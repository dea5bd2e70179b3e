#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace tavlin
{

class Connection;

using Json = nlohmann::ordered_json;

// A record of a full-sync reply (or the reply itself) that the merge cannot read: not a map, no
// text sync_id, or a field of another type than the wire format gives.
class SyncRecordException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Merges the records of a full-sync reply into the four tables, on the database worker.
//
// The service's values win for every field it sends. Records are matched by sync identifier;
// references arrive as sync identifiers and are turned into local ids. Workspaces are applied
// first, then groups, items and open tabs, each list in the service's order:
//   - is_deleted true deletes the local record (its dependants go as the schema says);
//   - an unknown sync identifier inserts the record, a known one updates it;
//   - a record whose workspace (or, for an open tab, item) does not resolve is skipped; a group
//     or item whose parent group does not resolve goes to the top level of its workspace.
// A group's parent is resolved among the groups that existed before this merge, so a new group
// whose parent is new as well lands at the top level until the next merge places it.
// Local records that the reply does not mention stay as they are, and so do those whose sync
// identifier is in `changedLocally` (changed here after the reply's state was asked for), unless
// the reply deletes them.
//
// A record that cannot be read (not a map, no text sync_id, a field of another type) ends the
// merge at that record with SyncRecordException; a failing statement ends it with the database's
// error. The writes made before it are left to the caller (SyncService commits them).
void mergeServerState(Connection &c, const Json &reply, const QDateTime &now,
                      const QSet<QString> &changedLocally = {});

// ISO-8601 date-time as the service sends it: date, optionally "T" or " " and a time with
// optional fraction, optionally "Z" or an offset. Without a zone it is local time. None when the
// text is not such a date-time.
std::optional<QDateTime> parseIsoDateTime(const QString &text);

} // namespace tavlin
