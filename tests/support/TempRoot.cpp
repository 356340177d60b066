/*
 * Makes a unique folder and points the process's environment into it for each test. SetUp saves
 * three variables before changing them; TearDown restores them while the folder still exists, as
 * the fixture's member deletes it later.
 */
#include "tests/support/TempRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace QvTest {

CTempDir::CTempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
    // Overwrites the X's in tmpl with the chosen name, so m_path is set afterwards.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

CTempDir::~CTempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

namespace {
// Copies the text, as a later setenv may invalidate getenv's pointer; had tells unset from empty.
void Save(const char* name, std::string& value, bool& had)
{
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (had)
        value = v;
}
void Restore(const char* name, const std::string& value, bool had)
{
    if (had)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}
} // namespace

void CTempRootTest::SetUp()
{
    Save("QUORVANE_ROOT", m_oldRoot, m_hadRoot);
    Save("HOME", m_oldHome, m_hadHome);
    Save("XDG_CONFIG_HOME", m_oldXdg, m_hadXdg);
    std::filesystem::create_directories(Home());
    setenv("QUORVANE_ROOT", Root().c_str(), 1);
    setenv("HOME", Home().c_str(), 1);
    // When unset, XDG programs fall back to .config under HOME, inside the folder.
    unsetenv("XDG_CONFIG_HOME");
}

void CTempRootTest::TearDown()
{
    Restore("QUORVANE_ROOT", m_oldRoot, m_hadRoot);
    Restore("HOME", m_oldHome, m_hadHome);
    Restore("XDG_CONFIG_HOME", m_oldXdg, m_hadXdg);
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // An empty file sets failbit on ss, yet str() still returns empty text.
    ss << in.rdbuf();
    return ss.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace QvTest
