// The shared private server of the test program (see PgTestServer.h).
#include "PgTestServer.h"

#include "rtl/Exceptions.h"

#include <cctype>
#include <filesystem>
#include <fstream>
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

namespace {

std::filesystem::path ServerLog(const TPgCluster& Cluster)
{
    return std::filesystem::path(Cluster.GetSocketDir()) / "server.log";
}

}  // namespace

std::uintmax_t ServerLogSize(const TPgCluster& Cluster)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(ServerLog(Cluster), ec);
    return ec ? 0 : size;
}

std::vector<std::string> LoggedRequests(const TPgCluster& Cluster, std::uintmax_t Offset)
{
    std::ifstream in(ServerLog(Cluster));
    in.seekg(static_cast<std::streamoff>(Offset));
    std::vector<std::string> out;
    bool inRequest = false;
    // A logged statement's lines after its first carry no time stamp.
    for (std::string line; std::getline(in, line);) {
        const bool stamped = line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                             std::isdigit(static_cast<unsigned char>(line[3])) && line[4] == '-';
        if (!stamped) {
            if (inRequest)
                out.back() += "\n" + line;
            continue;
        }
        inRequest = false;
        for (const char* kind : {"LOG:  statement: ", "LOG:  execute "}) {
            const std::size_t at = line.find(kind);
            if (at != std::string::npos) {
                out.push_back(line.substr(at + 6));
                inRequest = true;
                break;
            }
        }
    }
    return out;
}
