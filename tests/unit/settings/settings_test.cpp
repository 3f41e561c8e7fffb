#include "brimo/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace brimo::settings;

TEST(Settings, PanelUrlIsTheHttpsPanelPathOnThePanelHost) {
  EXPECT_EQ(std::string(kPanelUrl),
            "https://" + std::string(kPanelHost) + "/app/vendra?standalone=1&sv=1.1.0.13");
}

TEST(Settings, HostsLieUnderTheServiceDomain) {
  const std::string dot_domain = "." + std::string(kServiceDomain);
  EXPECT_TRUE(std::string(kPanelHost).ends_with(dot_domain));
  EXPECT_TRUE(std::string(kSecondServiceHost).ends_with(dot_domain));
  EXPECT_TRUE(kServiceOrigin.starts_with("https://"));
  EXPECT_FALSE(kServiceOrigin.ends_with("/"));
}

TEST(Settings, IdentifierHasFourSegmentsWithTheMakerSecond) {
  const std::string id(kAppIdentifier);
  EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 3);
  EXPECT_EQ(id.substr(id.find('.') + 1, 5), "brimo");
}
