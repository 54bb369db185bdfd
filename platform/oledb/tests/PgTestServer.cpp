// The shared private server of the test program (see PgTestServer.h).
#include "PgTestServer.h"

#include "rtl/Exceptions.h"

#include <memory>

namespace {

std::unique_ptr<TPgCluster> TheCluster;
std::string TheFailure;
bool Tried = false;

class TPgEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (TheCluster)
            TheCluster->Stop();
        TheCluster.reset();
    }
};

[[maybe_unused]] ::testing::Environment* const Registered =
    ::testing::AddGlobalTestEnvironment(new TPgEnvironment);

}  // namespace

bool PgInstalled(std::string& whyNot)
{
    if (TPgCluster::FindServerBinaries().empty())
        whyNot = "PostgreSQL server programs are not installed (package postgresql)";
    else if (TPgCluster::FindOdbcDriver().empty())
        whyNot = "the PostgreSQL ODBC driver is not installed (package odbc-postgresql)";
    else
        return true;
    return false;
}

TPgCluster* SharedPgCluster(std::string& whyNot)
{
    if (!Tried) {
        Tried = true;
        auto c = std::make_unique<TPgCluster>();
        try {
            c->Start();
            TheCluster = std::move(c);
        } catch (const Exception& e) {
            TheFailure = e.what();
        }
    }
    whyNot = TheFailure;
    return TheCluster.get();
}
