#pragma once
// The zip task: packs a folder (usually the collection that the other
// tasks filled) into the one zip file that support staff send on.
#include "collector/tasks/Task.h"

#include <string>

namespace Trailsift {

class CTaskZip : public CTask {
public:
    CTaskZip(CTaskCommon common, std::string sourceDir, std::string outFile);
    // Reports through its output lines; always true.
    bool Execute(COutput& out) override;
    const std::string& SourceDir() const { return m_sourceDir; }
    const std::string& OutFile() const { return m_outFile; }

private:
    std::string m_sourceDir;
    std::string m_outFile;
};

} // namespace Trailsift
