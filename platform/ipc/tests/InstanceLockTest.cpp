// The single-instance lock when its file is removed by whoever holds it.
#include "platform/ipc/InstanceLock.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using Platform::CInstanceLock;

namespace {

CInstanceLock::Result TakeAt(CInstanceLock& lock, const std::string& path)
{
    int error = 0;
    std::string what;
    const CInstanceLock::Result result = lock.Take(path, 0600, false, error, what);
    EXPECT_NE(CInstanceLock::Failed, result) << what << ": errno " << error;
    return result;
}

} // namespace

// Discard leaves the folders as they were before the take, but for the
// lock's own folder when it is left empty.
TEST(InstanceLock, DiscardTakesAwayTheFileAndTheFoldersItLeftEmpty)
{
    struct Row {
        const char* what;
        std::vector<std::string> before; // folders ("x/") and files, below the temporary folder
        std::vector<std::string> after;
    };
    const Row rows[] = {
        {"nothing there", {"root/"}, {"root/"}},
        {"the folder above there", {"root/run/"}, {"root/run/"}},
        {"the lock's folder there, empty", {"root/run/quorvane/"}, {"root/run/"}},
        {"the lock file there", {"root/run/quorvane/agent.lock"}, {"root/run/"}},
        {"another file beside it", {"root/run/quorvane/ipc/"}, {"root/run/quorvane/ipc/"}},
    };
    for (const Row& row : rows) {
        QvTest::CTempDir dir;
        for (const std::string& part : row.before) {
            std::filesystem::create_directories(dir / part.substr(0, part.rfind('/')));
            if (part.back() != '/')
                QvTest::WriteFileBytes(dir / part, "");
        }
        CInstanceLock lock;
        ASSERT_EQ(CInstanceLock::Taken, TakeAt(lock, dir / "root/run/quorvane/agent.lock")) << row.what;
        lock.Discard();
        EXPECT_FALSE(lock.Held()) << row.what;
        std::vector<std::string> left;
        for (auto it = std::filesystem::recursive_directory_iterator(dir.Path());
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().string().substr(dir.Path().size() + 1);
            // Only the leaves: each folder's parents are implied.
            if (!it->is_directory() || std::filesystem::is_empty(it->path()))
                left.push_back(rel + (it->is_directory() ? "/" : ""));
        }
        EXPECT_EQ(row.after, left) << row.what;
    }
}

// Holders that remove the file as they let go (Discard), and takers that
// opened it just before: at no moment do two of them hold a lock on the
// file the path names. A take that locked a removed file reports that
// another holds the lock.
TEST(InstanceLock, NoTwoHoldersWhileHoldersRemoveTheFile)
{
    QvTest::CTempDir dir;
    const std::string path = dir / "run/quorvane/agent.lock";
    // Keeps the folder from going with the file.
    std::filesystem::create_directories(dir / "run/quorvane/ipc");
    constexpr int kThreads = 4;
    constexpr int kTakes = 3000;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kTakes; ++i) {
                CInstanceLock lock;
                if (TakeAt(lock, path) != CInstanceLock::Taken)
                    continue;
                taken.fetch_add(1);
                if (holders.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                std::this_thread::yield();
                holders.fetch_sub(1);
                lock.Discard();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, overlaps.load()) << "of " << taken.load() << " takes";
    EXPECT_GT(taken.load(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "run/quorvane/ipc"));
    EXPECT_FALSE(std::filesystem::exists(path));
}
