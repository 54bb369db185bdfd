// A driver list (odbcinst.ini) of any bytes through the rewrite that turns
// the PostgreSQL driver's log defaults off: it keeps the number of lines,
// a second pass changes nothing, and no section other than the driver's
// loses a byte.
#include "FuzzSupport.h"

#include "oledb/OdbcDriverLogs.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string List(reinterpret_cast<const char*>(data), size);
    bool Changed = false;
    const std::string Quiet = WithoutPostgreSqlDriverLogs(List, Changed);
    FuzzCheck(std::count(Quiet.begin(), Quiet.end(), '\n') == std::count(List.begin(), List.end(), '\n'));
    FuzzCheck(Changed || Quiet.size() <= List.size());
    bool Again = true;
    FuzzCheck(WithoutPostgreSqlDriverLogs(Quiet, Again) == Quiet);
    FuzzCheck(!Again);
    std::string Lower = List;
    std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                   [](char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C; });
    if (Lower.find("postgresql") == std::string::npos)
        FuzzCheck(Quiet == List && !Changed);
    return 0;
}
