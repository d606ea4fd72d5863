/*
 * Compares the XML that Minstrove::toastXml builds from a title and a message with complete
 * expected strings, so a change to the template or to the escaping shows.
 */
#include "notifier/ToastDisplay.h"

#include <gtest/gtest.h>

namespace {

struct XmlCase {
    const char *name;
    QString title;
    QString message;
    QString texts; // what lies between the template's text elements
};

class ToastXml : public ::testing::TestWithParam<XmlCase> {};

TEST_P(ToastXml, EscapesBothTextsIntoTheTemplate)
{
    const XmlCase &row = GetParam();
    EXPECT_EQ(Minstrove::toastXml(row.title, row.message),
              QStringLiteral("<toast><visual><binding template='ToastGeneric'>") + row.texts
                  + QStringLiteral("</binding></visual></toast>"));
}

// An ampersand is escaped even where it already begins an entity, so text that looks escaped is
// displayed as it was sent. An empty title keeps its empty element, so the message stays the
// second text. The %2 case guards against filling the template in two steps: the message would
// then land in the title and give "50m off".
INSTANTIATE_TEST_SUITE_P(
    Notices, ToastXml,
    ::testing::Values(
        XmlCase{"AmpersandAndAngleBrackets", QStringLiteral("Tom & <Jerry>"), QStringLiteral("m"),
                QStringLiteral("<text>Tom &amp; &lt;Jerry&gt;</text><text>m</text>")},
        XmlCase{"EntityTextEscapedOnceMore", QStringLiteral("t"), QStringLiteral("a &amp; b"),
                QStringLiteral("<text>t</text><text>a &amp;amp; b</text>")},
        XmlCase{"QuotesBecomeEntities", QStringLiteral("\"x\""), QStringLiteral("It's"),
                QStringLiteral("<text>&quot;x&quot;</text><text>It&apos;s</text>")},
        XmlCase{"TypographicQuotesUnchanged", QStringLiteral("\u2018a\u2019"), QStringLiteral("m"),
                QStringLiteral("<text>\u2018a\u2019</text><text>m</text>")},
        XmlCase{"EmptyTitleKeepsTwoTexts", QString(), QStringLiteral("m"), QStringLiteral("<text></text><text>m</text>")},
        XmlCase{"PlaceholderInTitleNotFilled", QStringLiteral("50%2 off"), QStringLiteral("m"),
                QStringLiteral("<text>50%2 off</text><text>m</text>")}),
    [](const ::testing::TestParamInfo<XmlCase> &info) { return std::string(info.param.name); });

} // namespace
