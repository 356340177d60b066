// Task files: any document must load (or fail) cleanly, building tasks
// whose fields hold whatever the document said.
#include "collector/core/Output.h"
#include "collector/core/PathVariables.h"
#include "collector/tasks/TaskFile.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Trailsift::COutput out;
    out.SetLogPath("");
    out.SetSink(nullptr);
    Trailsift::CPathVariables vars;
    vars.Set("$SYSTEM_DIR", "/usr/bin");
    vars.Set("$Norvik_DATA_DIR", "");
    Trailsift::CTaskFile file(out, vars);
    CMarkup xml;
    if (!xml.SetDoc(Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size))))
        return 0;
    if (xml.FindElem(L"TaskExecutor") && xml.IntoElem() && xml.FindElem(L"TaskList") && xml.IntoElem())
        file.CreateTasksFromXml(xml);
    for (const auto& task : file.Tasks())
        (void)task->ID().size();
    return 0;
}
