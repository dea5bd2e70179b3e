// Building the navigator tree against a plain copy of the same records.
//
//   BM_CopyRecords/N   copies every workspace, group and item record into new lists
//   BM_BuildTree/N     buildTreeRoots over the same lists
//
// N items over 200 workspaces; 10% of the items sit in groups, two levels deep (each
// workspace has top-level groups with one subgroup each).

#include "providers/tree_model.h"

#include <benchmark/benchmark.h>

#include <QList>

#include <algorithm>
#include <map>

using namespace tavlin;

namespace
{

// Items are spread over the workspaces round-robin through i % kWorkspaces, so each workspace gets
// N / 200 items.
constexpr int kWorkspaces = 200;

// Holds the three record lists that both benchmarks read unchanged.
struct Library {
    std::vector<Workspace> workspaces;
    std::vector<Group> groups;
    std::vector<Item> items;
};

Library makeLibrary(int itemCount)
{
    Library lib;
    // One item in ten is grouped. For N = 100000 that gives 10000 grouped items and 10000 / 200 /
    // 20 = 2 top-level groups per workspace, while N = 10000 gives 0, which is raised to 1.
    const int groupedItems = itemCount / 10;
    // About 10 grouped items per group, at least one top-level group and subgroup each.
    const int topGroupsPerWorkspace = std::max(1, groupedItems / kWorkspaces / 20);
    const QDateTime now = QDateTime::currentDateTime();
    // Group ids are global across workspaces and start at 1, so a top group and its subgroup
    // always get consecutive ids.
    qint64 nextGroupId = 1;
    QList<QList<qint64>> groupsOf(kWorkspaces);
    for (int w = 0; w < kWorkspaces; ++w) {
        Workspace ws;
        ws.id = w + 1;
        ws.name = QStringLiteral("Workspace %1").arg(w + 1);
        ws.sortOrder = (w + 1) * 1000;
        ws.createdAt = ws.updatedAt = now;
        lib.workspaces.push_back(ws);
        for (int g = 0; g < topGroupsPerWorkspace; ++g) {
            Group top;
            top.id = nextGroupId++;
            top.workspaceId = ws.id;
            top.name = QStringLiteral("Folder %1").arg(top.id);
            top.sortOrder = (g + 1) * 1000;
            top.createdAt = top.updatedAt = now;
            // The subgroup copies the top group's workspace, sort order and timestamps, then takes
            // its own id, parent and name.
            Group sub = top;
            sub.id = nextGroupId++;
            sub.parentGroupId = top.id;
            sub.name = QStringLiteral("Subfolder %1").arg(sub.id);
            lib.groups.push_back(top);
            lib.groups.push_back(sub);
            // Top and sub ids alternate in this list, so the index chosen below cycles through
            // both levels.
            groupsOf[w] << top.id << sub.id;
        }
    }
    for (int i = 0; i < itemCount; ++i) {
        const int w = i % kWorkspaces;
        Item item;
        item.id = i + 1;
        item.workspaceId = w + 1;
        if (i % 10 == 0)
            item.groupId = groupsOf[w][(i / kWorkspaces) % groupsOf[w].size()];
        item.title = QStringLiteral("Page %1").arg(i);
        item.url = QStringLiteral("https://example.test/page/%1").arg(i);
        if (i % 3 == 0)
            item.icon = QStringLiteral("https://example.test/favicon.ico");
        // The sort order grows by 1000 per round inside a workspace: items 0 and 200 both land in
        // workspace 1, with 1000 and 2000.
        item.sortOrder = (i / kWorkspaces + 1) * 1000;
        item.createdAt = item.updatedAt = now;
        lib.items.push_back(item);
    }
    return lib;
}

const Library &library(int itemCount)
{
    // Each size is built once and kept outside the timed loop. std::map nodes never move on
    // insertion, so references that were handed out earlier stay valid.
    static std::map<int, Library> cache;
    auto it = cache.find(itemCount);
    if (it == cache.end())
        it = cache.emplace(itemCount, makeLibrary(itemCount)).first;
    return it->second;
}

// Copies record by record after one reserve, so the measured cost is the per-record copy without
// any reallocation.
template <typename T> std::vector<T> copyOf(const std::vector<T> &source)
{
    std::vector<T> copy;
    copy.reserve(source.size());
    for (const T &record : source)
        copy.push_back(record);
    return copy;
}

void BM_CopyRecords(benchmark::State &state)
{
    const Library &lib = library(int(state.range(0)));
    for (auto _ : state) {
        auto workspaces = copyOf(lib.workspaces);
        auto groups = copyOf(lib.groups);
        auto items = copyOf(lib.items);
        // Keeps the compiler from dropping copies whose results are never read.
        benchmark::DoNotOptimize(workspaces.data());
        benchmark::DoNotOptimize(groups.data());
        benchmark::DoNotOptimize(items.data());
    }
    // Throughput counts only the N items per iteration, not the workspaces or groups, so both
    // benchmarks report on the same scale.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BuildTree(benchmark::State &state)
{
    const Library &lib = library(int(state.range(0)));
    for (auto _ : state) {
        // Passes the cached lists directly, so no copy is included in this timing.
        auto roots = buildTreeRoots(lib.workspaces, lib.groups, lib.items);
        benchmark::DoNotOptimize(roots.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Both benchmarks run at 10000 and 100000 items and report in microseconds.
BENCHMARK(BM_CopyRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildTree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
