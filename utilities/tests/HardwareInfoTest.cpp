#include "platform/crypto/MachineId.h"
#include "tests/support/TempRoot.h"
#include "utilities/DmiQuery.h"
#include "utilities/HardwareInfo.h"
#include "utilities/QvnException.h"

#include <filesystem>

using namespace UTILS;

namespace {

const char* const kNone = nullptr;

class HardwareInfoRoot : public QvTest::CTempRootTest {
protected:
    std::string Dmi() const { return Root() + "/sys/class/dmi/id"; }

    // Writes the two serial attributes the way sysfs shows them; null leaves one out.
    void SetSerials(const char* board, const char* bios)
    {
        std::filesystem::remove_all(Dmi());
        std::filesystem::create_directories(Dmi());
        if (board)
            QvTest::WriteFileBytes(Dmi() + "/board_serial", std::string(board) + "\n");
        if (bios)
            QvTest::WriteFileBytes(Dmi() + "/product_serial", std::string(bios) + "\n");
    }

    void SetMachineId(const std::string& id)
    {
        std::filesystem::create_directories(Root() + "/etc");
        QvTest::WriteFileBytes(Root() + "/etc/machine-id", id + "\n");
    }
};

} // namespace

TEST_F(HardwareInfoRoot, IdentifierFollowsTheFilterRules)
{
    SetMachineId("0123456789abcdef00000000000000ff");
    const std::wstring machine = std::to_wstring(Platform::MachineSerial32());
    ASSERT_NE(machine, L"0");
    struct Case {
        const char* board;
        const char* bios;
        std::wstring id;
    } cases[] = {
        {"ABC-123 456", "0X9-9Z00", L"ABC123456X99Z"},
        {"0000", "VM-56 4D", L"VM564D"},
        {"****", "", machine},
        {"123*", "77", L"77"},
        {"To be filled by O.E.M.", "Default string", machine},
        {"  Not Specified  ", "NONE", machine},
        {"None", "System-7", L"System7"},
        {"Nonesuch", kNone, L"Nonesuch"},
        {"caf\xc3\xa9-42", "b.i.o.s", L"caf42bios"},
        {kNone, kNone, machine},
    };
    for (const Case& c : cases) {
        SetSerials(c.board, c.bios);
        std::wstring id;
        ASSERT_TRUE(IHardwareInfo::Create()->GetHardwareId(id)) << c.board;
        EXPECT_EQ(id, c.id) << (c.board ? c.board : "(none)") << " / " << (c.bios ? c.bios : "(none)");
    }
    // A machine without DMI tables at all, and without a machine id.
    std::filesystem::remove_all(Root() + "/sys");
    std::filesystem::remove(Root() + "/etc/machine-id");
    std::wstring id;
    ASSERT_TRUE(IHardwareInfo::Create()->GetHardwareId(id));
    EXPECT_EQ(id, L"0");
}

TEST_F(HardwareInfoRoot, SerialsComeBackAsTheFirmwareGaveThem)
{
    SetSerials("  ABC-123 456 ", "To be filled by O.E.M.");
    boost::shared_ptr<IHardwareInfo> hw = IHardwareInfo::Create();
    std::wstring s;
    ASSERT_TRUE(hw->GetBoardSerialNumber(s));
    EXPECT_EQ(s, L"ABC-123 456");
    ASSERT_TRUE(hw->GetBIOSSerialNumber(s));
    EXPECT_EQ(s, L"");
}

TEST_F(HardwareInfoRoot, UnreadableSerialsFailWithTheMethodInTheText)
{
    // A directory where the attribute should be cannot be read, even by root.
    SetSerials(kNone, "BIOS1");
    std::filesystem::create_directories(Dmi() + "/board_serial");
    boost::shared_ptr<IHardwareInfo> hw = IHardwareInfo::Create();
    std::wstring s;
    EXPECT_FALSE(hw->GetHardwareId(s));
    EXPECT_EQ(s, L"Error:Unknown Error. METHOD:CHardwareInfoImpl::GetBoardData");
    EXPECT_FALSE(hw->GetBoardSerialNumber(s));
    ASSERT_TRUE(hw->GetBIOSSerialNumber(s));
    EXPECT_EQ(s, L"BIOS1");

    SetSerials("BOARD1", kNone);
    std::filesystem::create_directories(Dmi() + "/product_serial");
    EXPECT_FALSE(hw->GetHardwareId(s));
    EXPECT_EQ(s, L"Error:Unknown Error. METHOD:CHardwareInfoImpl::GetBiosData");
    EXPECT_FALSE(hw->GetBIOSSerialNumber(s));
    EXPECT_EQ(s, L"Error:Unknown Error. METHOD:CHardwareInfoImpl::GetBiosData");
}

TEST_F(HardwareInfoRoot, QueryLayerRejectsWhatItCannotAnswer)
{
    SetSerials("B1", "S1");
    CDmiQuery q;
    EXPECT_THROW(q.RunQuery(L"Select SerialNumber from win32_BIOS"), CQvnComException);
    EXPECT_THROW(q.InitializeServices(L"root\\default"), CQvnComException);
    ASSERT_TRUE(q.InitializeServices(L"ROOT\\CIMV2"));
    for (const wchar_t* bad : {L"Select SerialNumber from Win32_Process", L"Select Colour from win32_BIOS",
                               L"Select from win32_BIOS", L"Select a,,b from win32_BIOS",
                               L"Select SerialNumber from win32_BIOS where 1", L""}) {
        EXPECT_THROW(q.RunQuery(bad), CQvnComException) << bad;
    }
    std::vector<CDmiObject> r = q.RunQuery(L"  select SERIALNUMBER , Manufacturer FROM Win32_BaseBoard ");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(CDmiQuery::GetPropertySingleString(r[0], L"SerialNumber"), L"B1");
    EXPECT_EQ(CDmiQuery::GetPropertySingleString(r[0], L"manufacturer"), L""); // not provided: null
    EXPECT_THROW(CDmiQuery::GetPropertySingleString(r[0], L"Product"), CQvnComException);
    EXPECT_EQ(q.RunQuery(L"Select * from win32_BIOS")[0].m_properties.size(), 5u);
}

TEST(HardwareInfo, FormatIOGivesDifferencesThenTotals)
{
    boost::shared_ptr<IHardwareInfo> hw = IHardwareInfo::Create();
    _IO_COUNTS before{0, 0, 0, 0, 0, 0}, after{1, 2, 3, 400, 500, 600};
    QVN::basic_stringex<wchar_t> label(L"script"), result;
    hw->FormatIO(label, before, after, result);
    EXPECT_EQ(result, L"[script] I/O, 1, 2, 3, 400, 500, 600, 400, 500, 600");

    _IO_COUNTS a, b;
    hw->GetProcIO(a);
    QvTest::CTempDir dir;
    QvTest::WriteFileBytes(dir / "f", std::string(10000, 'x'));
    QvTest::ReadFileBytes(dir / "f");
    hw->GetProcIO(b);
    EXPECT_GE(b.ReadTransferCount, a.ReadTransferCount);
    EXPECT_GE(b.WriteTransferCount, a.WriteTransferCount + 10000 * (a.WriteTransferCount ? 1 : 0));
}
