#pragma once
// A power control for tests: records each request instead of carrying it
// out, and answers with the result set for that action (success unless
// told otherwise). Safe to call from several threads.
#include "platform/power/PowerControl.h"

#include <map>
#include <mutex>
#include <vector>

namespace QvTest {

class CRecordingPowerControl : public Platform::IPowerControl {
public:
    Platform::PowerResult EndSession() override { return Record(Platform::PowerAction::EndSession); }
    Platform::PowerResult PowerOff() override { return Record(Platform::PowerAction::PowerOff); }
    Platform::PowerResult Reboot() override { return Record(Platform::PowerAction::Reboot); }

    // Makes the action fail with the text from now on.
    void FailWith(Platform::PowerAction action, const std::string& error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results[action] = Platform::PowerResult{false, error};
    }
    std::vector<Platform::PowerAction> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    Platform::PowerResult Record(Platform::PowerAction action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(action);
        const auto it = m_results.find(action);
        return it == m_results.end() ? Platform::PowerResult{true, std::string()} : it->second;
    }

    mutable std::mutex m_mutex;
    std::vector<Platform::PowerAction> m_calls;
    std::map<Platform::PowerAction, Platform::PowerResult> m_results;
};

} // namespace QvTest
