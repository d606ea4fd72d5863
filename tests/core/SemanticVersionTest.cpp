/*
 * Runs two static functions on version text, one that validates it and one that compares two
 * versions, against tables of named rows. Each row becomes a test of its own through the suite
 * instantiation below its test body, so a failure names the row at once. Both tables use the same
 * helper for texts with an embedded NUL, which a plain literal would cut short.
 */
#include "core/SemanticVersion.h"

#include <gtest/gtest.h>

using UpdateCore::SemanticVersion;

namespace {

// The name becomes the end of the generated test's name, so it must be unique within its table and
// hold only letters, digits and underscores.
struct ValidityCase {
    const char *name;
    // Narrow literals in the rows are converted as UTF-8, so the four bytes around the dot in
    // ArabicIndicDigits become two non-ASCII digits.
    QString text;
    bool valid;
};

// A NUL can reach a version through JSON's \u0000 escape.
QString withNul(const char *before, const char *after)
{
    // The NUL is joined on as a QChar because fromUtf8 stops at the first NUL of a char pointer.
    // withNul("1.2", "9.3") gives seven characters, with the NUL fourth.
    return QString::fromUtf8(before) + QChar(0) + QString::fromUtf8(after);
}

class VersionValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(VersionValidity, MatchesTheDottedDecimalForm)
{
    const ValidityCase &row = GetParam();
    EXPECT_EQ(SemanticVersion::isValid(row.text), row.valid) << '"' << row.text.toStdString() << '"';
}

// The rows pin the edges of each rule. 2147483647 passes and 2147483648 fails; a minus passes
// before 0 but not before 1; blanks may surround a number but cannot stand in for one.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionValidity,
    ::testing::Values(
        ValidityCase{"SinglePart", "1", true},
        ValidityCase{"ThreeParts", "1.2.3", true},
        ValidityCase{"AllZero", "0.0.0", true},
        ValidityCase{"BlanksAround", "  1.2.3\t", true},
        ValidityCase{"BlankAfterDot", "1. 2", true},
        ValidityCase{"BlankBeforeDot", "1 .2", true},
        ValidityCase{"LeadingPlus", "+1.2", true},
        ValidityCase{"MinusBeforeZero", "-0.5", true},
        ValidityCase{"LeadingZeros", "007.1", true},
        ValidityCase{"LargestPart", "2147483647", true},
        ValidityCase{"ManyParts", "1.2.3.4.5.6.7", true},
        ValidityCase{"Empty", "", false},
        ValidityCase{"BlanksOnly", "   ", false},
        ValidityCase{"TrailingDot", "1.", false},
        ValidityCase{"LeadingDot", ".1", false},
        ValidityCase{"DoubleDot", "1..2", false},
        ValidityCase{"BlankPart", "1. .2", false},
        ValidityCase{"LetterPrefix", "v1.2", false},
        ValidityCase{"PreReleaseSuffix", "1.2-beta", false},
        ValidityCase{"BuildSuffix", "1.2+build", false},
        ValidityCase{"MinusBeforeNonZero", "-1.0", false},
        ValidityCase{"NegativeSecondPart", "1.-2", false},
        ValidityCase{"HexadecimalPrefix", "0x10", false},
        ValidityCase{"Exponent", "1e3", false},
        ValidityCase{"BeyondInt32", "2147483648", false},
        ValidityCase{"Comma", "1,2", false},
        ValidityCase{"DoubleSign", "+-1", false},
        ValidityCase{"ArabicIndicDigits", "\xd9\xa1.\xd9\xa2", false},
        ValidityCase{"NoBreakSpaceInsidePart", "1.\xc2\xa0" "2", false},
        ValidityCase{"NulInsidePart", withNul("1.2", "9.3"), false},
        ValidityCase{"NulAtTheEnd", withNul("1.2.3", ""), false},
        ValidityCase{"NulBeforeASuffix", withNul("2", "-evil"), false},
        ValidityCase{"NulAtTheStart", withNul("", "1.2"), false}),
    [](const ::testing::TestParamInfo<ValidityCase> &info) { return std::string(info.param.name); });

struct CompareCase {
    const char *name;
    QString a;
    QString b;
    // Invalid input on either side gives 0, the same as equality, so only the flag tells the two
    // apart.
    int result;
    bool ok;
};

class VersionComparison : public ::testing::TestWithParam<CompareCase> {};

TEST_P(VersionComparison, ComparesPartByPartAndReportsValidity)
{
    const CompareCase &row = GetParam();
    const QString &a = row.a;
    const QString &b = row.b;

    bool ok = !row.ok; // start from the wrong value so that an unwritten flag shows
    EXPECT_EQ(SemanticVersion::compare(a, b, &ok), row.result);
    EXPECT_EQ(ok, row.ok);
    // A null flag must be accepted and leave the result unchanged, for invalid rows as well.
    EXPECT_EQ(SemanticVersion::compare(a, b, nullptr), row.result);
}

// Parts compare as numbers: 1.10 against 1.9 ties on 1, then 10 beats 9 and gives 1, where text
// order would give the reverse. Missing parts count as 0, so 1 against 1.0.1 is 1.0.0 against
// 1.0.1 and gives -1.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionComparison,
    ::testing::Values(
        CompareCase{"MissingPartsCountAsZero", "1.2", "1.2.0", 0, true},
        CompareCase{"NumericNotTextual", "1.10", "1.9", 1, true},
        CompareCase{"ShorterIsLower", "1", "1.0.1", -1, true},
        CompareCase{"TwoBelowTen", "2", "10", -1, true},
        CompareCase{"LeadingZerosEqual", "007.1", "7.1.0.0", 0, true},
        CompareCase{"HigherFirstPart", "3.0", "2.9.9", 1, true},
        CompareCase{"LargestParts", "2147483647.0", "2147483646.9", 1, true},
        CompareCase{"LettersOnLeft", "1.0a", "1.0", 0, false},
        CompareCase{"EmptyOnRight", "1.0", "", 0, false},
        CompareCase{"BothInvalid", "x", "y", 0, false},
        CompareCase{"NulIsNoEndOfAPart", withNul("1.2", "9.3"), "1.2.3", 0, false}),
    [](const ::testing::TestParamInfo<CompareCase> &info) { return std::string(info.param.name); });

} // namespace
