// The DB monitor stream as a monitor program would receive it: any bytes
// must decode into messages or raise EMonitorStreamError, never crash or
// allocate more than they hold; and a decoded message, encoded again, must
// decode to the same encoding.
#include "framework/DBMonitorMessages.h"

#include "rtl/Utf.h"

#include <cstdlib>
#include <string>

namespace {

class MemoryPacker : public TMessagePacker {
public:
    std::string Bytes;
    void WriteByte(Byte v) override { Bytes += static_cast<char>(v); }
    void WriteInteger(Integer v) override
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            Bytes += static_cast<char>(static_cast<Cardinal>(v) >> shift);
    }
    void WriteString(const String& v) override
    {
        UTF8String u = StringToUTF8(v);
        WriteInteger(static_cast<Integer>(u.size()));
        Bytes += u;
    }
};

std::string Encode(const TMonitorMessage& m)
{
    MemoryPacker p;
    p.WriteInteger(m.MessageType);
    m.Write(p);
    return p.Bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TMemoryMessageUnPacker u(data, size);
    try {
        while (u.GetRemaining() > 0) {
            std::unique_ptr<TMonitorMessage> msg = ReadMonitorMessage(u);
            if (!msg)
                continue;
            std::string once = Encode(*msg);
            TMemoryMessageUnPacker again(reinterpret_cast<const Byte*>(once.data()), once.size());
            std::unique_ptr<TMonitorMessage> copy = ReadMonitorMessage(again);
            if (!copy || again.GetRemaining() != 0 || Encode(*copy) != once)
                std::abort();
        }
    } catch (const EMonitorStreamError&) {
    }
    return 0;
}
