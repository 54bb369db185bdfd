// The options object's stream and file forms over any bytes.
//
// The first byte chooses the road: the text form handed in as a stream
// (encoding from a byte-order mark, UTF-16LE without one), the same with a
// given encoding, or a plain options file (with the "JDBG" header form).
// Nothing may crash; a load that fails leaves the object exactly at its
// defaults; a load that succeeds saves a text that loads again.
#include "pallixlog/EClasses.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <string>

namespace {

// The store of a fresh object once its defaults were written back, which is
// where a failed load leaves an object.
String DefaultStoreText()
{
    TPallixModuleOptions fresh(u"fuzz.exe");
    fresh.SetCustomizedTexts(0, fresh.GetCustomizedTexts(0));
    return fresh.ToString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (FillDefaultTexts(), true);
    static const String defaults = DefaultStoreText();
    static TFuzzScratchDir scratch("kvx-logger-options");
    (void)ready;
    if (size == 0) return 0;
    const Byte road = data[0] % 3;
    ++data;
    --size;

    TPallixModuleOptions options(u"fuzz.exe");
    bool failed = false;
    try {
        if (road == 2) {
            std::string path = scratch.Path() + "/options.ini";
            FuzzWriteBytes(path, data, size);
            options.LoadFromFile(UTF8ToString(path));
        } else {
            TMemoryStream stream;
            Byte pick = size > 0 ? data[0] : 0;
            if (size > 0) stream.WriteBuffer(data, static_cast<Integer>(size));
            stream.SetPosition(road == 1 ? 1 : 0);
            // Versions 7000 and above only: the old binary form has a reader of its own.
            Word version = road == 1 ? static_cast<Word>(7000 + pick % 8) : 0;
            TOptionsEncoding encoding = road == 1 ? static_cast<TOptionsEncoding>(pick % 5) : oeNone;
            options.LoadFromStream(stream, version, encoding);
        }
    } catch (const ELoadOptionsError&) {
        failed = true;
    }
    if (failed) {
        FuzzCheck(options.GetVersion() == 7007);
        FuzzCheck(options.ToString() == defaults);
        return 0;
    }
    FuzzCheck(options.GetVersion() > 400);
    TMemoryStream saved;
    options.SaveToStream(saved, false, true);
    saved.SetPosition(0);
    TPallixModuleOptions again(u"fuzz.exe");
    again.LoadFromStream(saved, 0);
    FuzzCheck(again.GetVersion() == 7007);
    return 0;
}
