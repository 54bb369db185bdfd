#include "rtl/FormatSettings.h"
#include "rtl/StrUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TFormatSettings Continental()
{
    TFormatSettings fs = TFormatSettings::Invariant();
    fs.DecimalSeparator = u',';
    fs.ThousandSeparator = u'.';
    return fs;
}

} // namespace

TEST(FormatSettings, ChangesPublishWholeSnapshotsAndScopesPutTheOldOneBack)
{
    const TFormatSettings& before = FormatSettings();
    EXPECT_EQ(FloatToStr(1.5), u"1.5");
    {
        TFormatSettingsScope scope(Continental());
        EXPECT_EQ(FloatToStr(1.5), u"1,5");
        EXPECT_EQ(FormatSettings().ThousandSeparator, u'.');
        // A reference taken earlier still shows the snapshot it was taken
        // from: a reader never sees a half-changed record.
        EXPECT_EQ(before.DecimalSeparator, u'.');
        EXPECT_NE(&FormatSettings(), &before);

        const TFormatSettings& continental = FormatSettings();
        TFormatSettings dates = continental;
        dates.ShortDateFormat = u"dd.MM.yyyy";
        SetFormatSettings(dates);
        EXPECT_EQ(FormatSettings().ShortDateFormat, u"dd.MM.yyyy");
        EXPECT_EQ(continental.ShortDateFormat, u"M/d/yyyy");
    }
    EXPECT_EQ(&FormatSettings(), &before);
    EXPECT_EQ(FloatToStr(1.5), u"1.5");
}

// Readers on several threads while another publishes: every conversion uses
// one consistent snapshot (the separators always come as a pair).
TEST(FormatSettings, ConcurrentReadersSeeWholeSnapshots)
{
    const TFormatSettings us = TFormatSettings::Invariant();
    const TFormatSettings continental = Continental();
    TFormatSettingsScope scope(us);
    std::atomic<bool> stop{false};
    std::vector<int> torn(3, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                const TFormatSettings& fs = FormatSettings();
                const Char decimal = fs.DecimalSeparator;
                const String text = FloatToStrF(1234.5, ffNumber, 15, 1, fs);
                const bool whole = decimal == u'.' ? text == u"1,234.5" : text == u"1.234,5";
                if (!whole || fs.ThousandSeparator == decimal) ++torn[t];
            }
        });
    }
    for (int i = 0; i < 2000; ++i) SetFormatSettings(i % 2 ? us : continental);
    stop = true;
    for (auto& r : readers) r.join();
    for (int t : torn) EXPECT_EQ(t, 0);
}
