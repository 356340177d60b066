#pragma once
// Fixture of the settings repository tests: a fresh machine root with a
// base data folder, a repository of the test's own, a record of the change
// callbacks, a count of the writes of a file and the golden files.
#include "engine/Repository2.h"
#include "platform/text/Utf.h"
#include "tests/support/LogCapture.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/Text.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RepositoryTest {

using Text = CRepository2::Text;

using QvTest::U8;
using QvTest::W;

// GetValue's answer as text ("<null>" for null), the buffer released.
inline std::string Take(const wchar_t* owned)
{
    if (!owned)
        return "<null>";
    const std::string text = U8(owned);
    delete[] owned;
    return text;
}

// The file's document text through the encrypted-file class; "<unreadable>" on failure.
inline std::string FileText(const std::string& path)
{
    CRepository2::CRepositoryDOM doc;
    std::wstring text, result;
    if (!doc.ReadTextFile(W(path), text, &result))
        return "<unreadable: " + U8(result) + ">";
    return U8(text);
}

// What the change callback was called with, in order, from any thread.
struct CChangeRecord {
    struct Change {
        std::string path, name, value;
        bool operator==(const Change& o) const { return path == o.path && name == o.name && value == o.value; }
    };
    static CChangeRecord& Instance()
    {
        static CChangeRecord record;
        return record;
    }
    static void Callback(const wchar_t* path, const wchar_t* name, const wchar_t* value)
    {
        std::lock_guard<std::mutex> lock(Instance().m_lock);
        Instance().m_changes.push_back(Change{U8(path), U8(name), U8(value)});
    }
    std::vector<Change> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Change> out;
        out.swap(m_changes);
        return out;
    }
    std::mutex m_lock;
    std::vector<Change> m_changes;
};

inline std::ostream& operator<<(std::ostream& os, const CChangeRecord::Change& c)
{
    return os << "(" << c.path << ", " << c.name << ", " << c.value << ")";
}

// Counts the completed replacements of one file (an atomic write renames a
// temporary file onto it) from the moment it is made.
class CWriteCounter {
public:
    CWriteCounter(const std::string& folder, const std::string& name) : m_name(name)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(m_fd, 0);
        EXPECT_GE(::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    ~CWriteCounter() { ::close(m_fd); }
    int Writes()
    {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len && m_name == e->name)
                    ++m_count;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return m_count;
    }

private:
    int m_fd = -1;
    std::string m_name;
    int m_count = 0;
};

class CRepositoryTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        QvTest::CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
        std::filesystem::create_directories(Base());
        SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Base() + "/"));
        m_repo = std::make_unique<CRepository2>();
        m_repo->SetAgentFolders(EngineAgentFolders);
        m_repo->SetOnChangeCallback(&CChangeRecord::Callback);
        CChangeRecord::Instance().Take();
    }
    void TearDown() override
    {
        m_repo.reset();
        CChangeRecord::Instance().Take();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CLoggingTest::TearDown();
    }

    std::string Base() const { return Root() + "/base"; }
    // The default file: "Repository.xml" below the base data folder.
    std::string File() const { return Base() + "/Repository.xml"; }
    CRepository2& Repo() { return *m_repo; }
    std::vector<CChangeRecord::Change> Changes() { return CChangeRecord::Instance().Take(); }

    std::string Value(const wchar_t* path, const wchar_t* name) { return Take(m_repo->GetValue(path, name)); }
    std::string Doc()
    {
        Text text;
        m_repo->SerializeToString(text);
        return U8(text);
    }
    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
    // The golden file engine/repository/tests/data/<name>.
    static std::string Golden(const std::string& name)
    {
        return QvTest::ReadFileBytes(std::string(QV_TEST_ENGINE_SOURCES "/repository/tests/data/") + name);
    }

    std::unique_ptr<CRepository2> m_repo;
};

} // namespace RepositoryTest
