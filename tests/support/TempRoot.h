#pragma once
// A fresh folder per test that stands in for the machine's root folder
// (QUORVANE_ROOT) and the user's home, so no test touches the real machine.
#include <gtest/gtest.h>
#include <string>

namespace QvTest {

// Creates a unique temporary folder; removes it and all below it on destruction.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }
private:
    std::string m_path;
};

// Fixture: QUORVANE_ROOT and HOME point into a fresh temporary folder for
// the test's lifetime; the previous values come back afterwards.
class CTempRootTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& Root() const { return m_dir.Path(); }
    std::string Home() const { return m_dir.Path() + "/home"; }
private:
    CTempDir m_dir;
    std::string m_oldRoot, m_oldHome, m_oldXdg;
    bool m_hadRoot = false, m_hadHome = false, m_hadXdg = false;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Writes bytes to a file, creating it.
void WriteFileBytes(const std::string& path, const std::string& bytes);

} // namespace QvTest
