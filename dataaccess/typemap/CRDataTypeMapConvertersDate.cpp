// Converters whose source is a date or time: Date (a day number, 0001-01-01
// being day 1), Time (milliseconds since midnight), DateTime (a double
// count of milliseconds from day 0) and SQLTimeStamp (the 16-byte record),
// into the other date and time forms, text, byte strings and blobs; and the
// time-stamp validity check applied in place.
//
// A value that names no moment (a day of 0 or less, a negative time, an
// impossible time stamp) is a status, never an exception: the record layer
// asks for the text of whatever a column holds. The zero point, 1899-12-30
// 00:00, is what the flag stores in its place.
#include "typemap/CRDataTypeMapConverters.h"

#include "rtl/SqlTimeStamp.h"

using namespace typemap_conv;

bool typemap_conv::PutStampOf(const TTimeStamp& ts, void* Dest)
{
    if (ts.Date <= 0 || ts.Date > MaxDayNumber || ts.Time < 0)
        return false;
    try {
        TDC::InternalTimeStampToSQLTimeStamp(ts, Dest);
    } catch (const Exception&) {
        // A time of day of several days may carry the stamp past 9999.
        return false;
    }
    return true;
}

TConvertStatus TDataConverters::CheckSQLTimeStamp(void* Dest, bool IgnoreConvertErrors)
{
    TSQLTimeStamp stamp;
    std::memcpy(&stamp, Dest, sizeof stamp);
    if (IsValidSQLTimeStamp(stamp))
        return csSuccess;
    if (IgnoreConvertErrors)
        std::memcpy(Dest, &ZeroPointStamp, sizeof ZeroPointStamp);
    return csInvalidSQLTimeStampValue;
}

namespace {

// Writes a day or a time of day that lost the other half: csDataTruncated
// unless the lost half was empty; the value is written only when nothing
// was lost or under the flag.
TConvertStatus PutPart(Integer Value, bool Lost, void* Dest, bool ignore)
{
    if (!Lost || ignore)
        WriteValue<Integer>(Dest, Value);
    return Lost ? csDataTruncated : csSuccess;
}

template <Word D>
TConvertStatus PutStampText(const TSQLTimeStamp& stamp, const TConvertArgs& a)
{
    String text;
    const TConvertStatus own = TDC::InternalSQLTimeStampToStr(&stamp, text, a.DestLen);
    return PutValueText<D>(own, text, a);
}

// A date-time pair (from a DateTime or a time stamp that read with Status)
// into Date, Time, DateTime or SQLTimeStamp.
template <Word D>
TConvertStatus PutTimeStamp(TConvertStatus Status, const TTimeStamp& ts, const TConvertArgs& a)
{
    if (Status != csSuccess && !a.Ignore)
        return Status;
    if constexpr (D == dtDate) {
        if (Status != csSuccess) {
            WriteValue<Integer>(a.Dest, ts.Date);
            return Status;
        }
        return PutPart(ts.Date, ts.Time != 0, a.Dest, a.Ignore);
    } else if constexpr (D == dtTime) {
        if (Status != csSuccess) {
            WriteValue<Integer>(a.Dest, ts.Time);
            return Status;
        }
        return PutPart(ts.Time, ts.Date != 0 && ts.Date != DateDelta, a.Dest, a.Ignore);
    } else if constexpr (D == dtDateTime) {
        WriteValue<double>(a.Dest, static_cast<double>(TimeStampToMSecs(ts)));
        return Status;
    } else if constexpr (D == dtSQLTimeStamp) {
        if (!PutStampOf(ts, a.Dest)) {
            if (!a.Ignore)
                return csInvalidDateTimeValue;
            std::memcpy(a.Dest, &ZeroPointStamp, sizeof ZeroPointStamp);
            return Status != csSuccess ? Status : csInvalidDateTimeValue;
        }
        return Status;
    } else {
        static_assert(DependentFalse<D>, "not a date or time type");
    }
}

template <Word S, Word D>
TConvertStatus FromDateTime(const TConvertArgs& a)
{
    if constexpr (IsByteDest<D>) {
        return PutBytes<D>(a.Source, ValueSize<S>(), a);
    } else if constexpr (S == dtDate) {
        if constexpr (IsText<D>) {
            // An invalid date shows as the empty text, with its status.
            String text;
            const TConvertStatus own = TDC::InternalDateToStr(a.Source, text, a.DestLen);
            return PutValueText<D>(own, text, a);
        } else {
            Integer day = ReadValue<Integer>(a.Source);
            TConvertStatus status = csSuccess;
            // A stamp can hold no day past 9999-12-31.
            if (day <= 0 || (D == dtSQLTimeStamp && day > MaxDayNumber)) {
                status = csInvalidDateTimeValue;
                if (!a.Ignore)
                    return status;
                day = DateDelta;
            }
            return PutTimeStamp<D>(status, TTimeStamp{0, day}, a);
        }
    } else if constexpr (S == dtTime) {
        if constexpr (IsText<D>) {
            String text;
            const TConvertStatus own = TDC::InternalTimeToStr(a.Source, text, a.DestLen);
            return PutValueText<D>(own, text, a);
        } else {
            Integer msecs = ReadValue<Integer>(a.Source);
            TConvertStatus status = csSuccess;
            if (msecs < 0) {
                status = csInvalidDateTimeValue;
                if (!a.Ignore)
                    return status;
                msecs = 0;
            }
            // A time is that time of day on the zero point's day.
            if constexpr (D == dtDateTime) {
                WriteValue<double>(a.Dest, ZeroPointMSecs + msecs);
                return status;
            } else {
                return PutTimeStamp<D>(status, TTimeStamp{msecs, DateDelta}, a);
            }
        }
    } else if constexpr (S == dtDateTime) {
        if constexpr (IsText<D>) {
            if constexpr (D == dtAStr || D == dtWStr) {
                // Column values are formatted by the thousand: an ASCII text
                // that fits goes straight into the destination.
                char narrow[64];
                const std::ptrdiff_t length = TDC::DateTimeTextInto(a.Source, narrow, std::size(narrow) - 1);
                if (length >= 0 && length <= a.DestLen) {
                    narrow[length] = 0;
                    return PutAsciiText<D>(narrow, static_cast<std::size_t>(length), csSuccess, a);
                }
            }
            String text;
            const TConvertStatus own = TDC::InternalDateTimeToStr(a.Source, text, a.DestLen);
            return PutValueText<D>(own, text, a);
        } else {
            TTimeStamp ts;
            const TConvertStatus status = TDC::InternalReadTimeStamp(a.Source, ts);
            return PutTimeStamp<D>(status, ts, a);
        }
    } else if constexpr (S == dtSQLTimeStamp) {
        if constexpr (IsText<D>) {
            TSQLTimeStamp stamp;
            std::memcpy(&stamp, a.Source, sizeof stamp);
            String text;
            const TConvertStatus own = TDC::InternalSQLTimeStampToStr(&stamp, text, a.DestLen);
            if (own != csInvalidSQLTimeStampValue)
                return PutValueText<D>(own, text, a);
            // An impossible stamp has no text; the flag shows the zero point.
            if (!a.Ignore)
                return own;
            PutStampText<D>(ZeroPointStamp, a);
            return own;
        } else {
            TTimeStamp ts;
            const TConvertStatus status = TDC::InternalSQLTimeStampToTimeStamp(a.Source, ts);
            return PutTimeStamp<D>(status, ts, a);
        }
    } else {
        static_assert(DependentFalse<S>, "not a date or time type");
    }
}

} // namespace

#define KVX_DATE_ONLY(S, D) KVX_DATE_ONLY_##S(D)
#define KVX_DATE_ONLY_Bool(D)
#define KVX_DATE_ONLY_Date(D) KVX_DEFINE_CONVERTER(FromDateTime, Date, D)
#define KVX_DATE_ONLY_Time(D) KVX_DEFINE_CONVERTER(FromDateTime, Time, D)
#define KVX_DATE_ONLY_DateTime(D) KVX_DEFINE_CONVERTER(FromDateTime, DateTime, D)
#define KVX_DATE_ONLY_SQLTimeStamp(D) KVX_DEFINE_CONVERTER(FromDateTime, SQLTimeStamp, D)
KVX_BOOL_DATE_CONVERTERS(KVX_DATE_ONLY)
