#pragma once

namespace tavlin
{

class Connection;

// Brings a freshly opened file to the current schema version: creates the four tables in a new
// file, runs the upgrade steps of an older one, and marks the file with the current version.
// Runs as one transaction, so a failed upgrade leaves the file as it was.
void migrateSchema(Connection &connection);

// The version recorded in the file (SQLite's user_version).
int readSchemaVersion(Connection &connection);

} // namespace tavlin
