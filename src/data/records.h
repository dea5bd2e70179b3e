#pragma once

// The four record types, their partial rows and table descriptions.

#include "data/tables/groups_table.h"
#include "data/tables/items_table.h"
#include "data/tables/open_states_table.h"
#include "data/tables/workspaces_table.h"
