#pragma once
// The fixture of the data access object tests: a fresh agent database under
// a temporary root, the factory, and a raw look at the stored values.
#include "dataaccess/DAOFactory.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/tests/VaultrowFixture.h"
#include "platform/text/Utf.h"
#include "portability/QvnTime.h"

#include <gtest/gtest.h>

#include <string>

namespace VaultrowTest {

inline QVN::_QvnTM TM(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    QVN::_QvnTM tm{};
    tm.year = y;
    tm.month = mo;
    tm.day = d;
    tm.hour = h;
    tm.minute = mi;
    tm.second = s;
    return tm;
}

inline QVN::_QvnTM LocalNowPlus(int seconds)
{
    return (QVN::CQvnTime::GetLocalTime() + QVN::CQvnTimeDuration(seconds)).GetTM();
}

inline bool SameTime(const QVN::_QvnTM& a, const QVN::_QvnTM& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.weekday == b.weekday;
}

inline std::string Show(const QVN::_QvnTM& t)
{
    return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + " w" +
           std::to_string(t.weekday);
}

class CDAOTest : public CAgentRootTest {
protected:
    Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

    // A connection of its own to the agent database.
    CppSQLite3DB& Db()
    {
        if (!m_db)
            m_db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        return *m_db;
    }
    // The first column of the first row as text, "NULL" for NULL, "<none>"
    // without a row.
    std::string Value(const std::string& sql)
    {
        CppSQLite3Query q = Db().ExecQuery(sql.c_str());
        if (q.Eof())
            return "<none>";
        if (q.FieldIsNull(0))
            return "NULL";
        return Platform::WideToUtf8(q.GetStringField(0));
    }
    int Count(const std::string& table, const std::string& where = "1")
    {
        return std::stoi(Value("select count(*) from " + table + " where " + where));
    }
    // Makes every insert into `table` whose `column` is `value` fail.
    void RejectInsert(const std::string& table, const std::string& column, const std::string& value)
    {
        Db().ExecDML(("create trigger reject_" + table + " before insert on " + table + " when new." + column +
                      " = '" + value + "' begin select raise(abort, 'rejected by test'); end")
                         .c_str());
    }
    void TearDown() override
    {
        m_db.reset();
        CAgentRootTest::TearDown();
    }

private:
    boost::intrusive_ptr<CppSQLite3DB> m_db;
};

} // namespace VaultrowTest
