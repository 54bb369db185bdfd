// Options of the older generations over any bytes.
//
// The first byte chooses the road: the binary form of versions 400, 450,
// 500, 6000 or 6002 through the options object's stream load; an options
// file whose section is the bytes; or the bytes as the lines of an old INI
// section converted in place. Nothing may crash or read past the stream; a
// binary load that fails leaves the object exactly at its defaults; a
// converted section holds only keys the current options know.
#include "pallixlog/EClasses.h"
#include "pallixlog/EClassesConvert.h"
#include "pallixlog/EClassesFiles.h"
#include "pallixlog/ENameValue.h"
#include "pallixlog/ETexts.h"
#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Utf.h"

#include "FuzzSupport.h"

#include <cstdint>
#include <string>

namespace {

String DefaultStoreText()
{
    TPallixModuleOptions fresh(u"fuzz.exe");
    fresh.SetCustomizedTexts(0, fresh.GetCustomizedTexts(0));
    return fresh.ToString();
}

const Word kVersions[] = {400, 450, 500, 6000, 6002};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (FillDefaultTexts(), EClassesConvertStart(), true);
    static const String defaults = DefaultStoreText();
    static TFuzzScratchDir scratch("kvx-old-options");
    (void)ready;
    if (size == 0) return 0;
    const Byte road = data[0] % 7;
    ++data;
    --size;

    TPallixModuleOptions options(u"fuzz.exe");
    if (road < 5) {
        TMemoryStream stream;
        if (size > 0) stream.WriteBuffer(data, static_cast<Integer>(size));
        stream.SetPosition(0);
        bool failed = false;
        try {
            options.LoadFromStream(stream, kVersions[road]);
        } catch (const ELoadOptionsError&) {
            failed = true;
        }
        FuzzCheck(stream.GetPosition() <= stream.GetSize());
        if (failed) {
            FuzzCheck(options.GetVersion() == 7007);
            FuzzCheck(options.ToString() == defaults);
        } else {
            FuzzCheck(options.GetCompatibilityMode());
        }
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (road == 5) {
        std::string path = scratch.Path() + "/options.ini";
        std::string file = "[Exception Log]\r\n" + bytes;
        FuzzWriteBytes(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
        LoadOptionsFromFile(options, UTF8ToString(path), true);
        return 0;
    }
    TStringList lines;
    lines.SetText(UTF8ToString(bytes));
    options.Assign(lines);
    ConvertOldIniOptions(options);
    FuzzCheck(options.GetStorage()->IndexOfName(u"sndSendScreenshot") < 0);
    return 0;
}
