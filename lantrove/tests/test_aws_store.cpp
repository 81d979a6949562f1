#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_secrets_manager.h"
#include "lantrove/config.h"
#include "test_support.h"

namespace lantrove {
namespace {

using lantrove::testing::FakeSecretsManager;
using lantrove::testing::LogCapture;
using lantrove::testing::read_text;
using lantrove::testing::TempDir;
using lantrove::testing::write_text;

// Every AWS variable the store reads, so nothing from the developer's own setup leaks in.
const char* const AWS_VARIABLES[] = {"AWS_ACCESS_KEY_ID",
                                     "AWS_SECRET_ACCESS_KEY",
                                     "AWS_SESSION_TOKEN",
                                     "AWS_PROFILE",
                                     "AWS_REGION",
                                     "AWS_DEFAULT_REGION",
                                     "AWS_SHARED_CREDENTIALS_FILE",
                                     "AWS_CONFIG_FILE",
                                     "LANTROVE_AWS_ENDPOINT_URL"};

// Each test starts from only these settings, and HOME points at a temporary directory, so no
// shared credentials file on the machine is found.
class AwsStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : AWS_VARIABLES) ::unsetenv(v);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("AWS_ACCESS_KEY_ID", "AKIDENV", 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", "env-secret", 1);
        ::setenv("AWS_REGION", "eu-west-1", 1);
        ::setenv("LANTROVE_AWS_ENDPOINT_URL", aws.endpoint().c_str(), 1);
    }
    // AppConfig is global, so it is unloaded after each test and the next test reads its own paths
    // afresh.
    void TearDown() override { AppConfig::unload(); }
    TempDir home;
    LogCapture log;
    // The fake expects exactly the key id and region that SetUp exports; malformed_requests()
    // counts requests that do not fit them.
    FakeSecretsManager aws{"AKIDENV", "eu-west-1"};
};

TEST_F(AwsStoreTest, LoadAndSaveExistingSecret) {
    // The secret value is a JSON object that maps account names to their cached keys.
    aws.put_secret("lantrove-cache", R"({"a@b":{"access_token":"t1"},"c@d":{"refresh_token":"r"}})");
    const auto mapping = AWSSecretsManagerCacheStore::load("lantrove-cache");
    EXPECT_EQ(mapping["a@b"]["access_token"], "t1");
    EXPECT_TRUE(log.contains("Requesting credential cache from AWS Secret \"lantrove-cache\""));
    // The logged count is the number of accounts in the mapping (2 here), not the number of keys.
    EXPECT_TRUE(log.contains("Fetched 2 cached account entries from AWS Secret \"lantrove-cache\""));

    CacheMapping updated = {{"a@b", {{"access_token", "t2"}}}};
    AWSSecretsManagerCacheStore::save("lantrove-cache", updated);
    // Saving writes the whole mapping as the secret: the stored text equals updated.dump(), and
    // the earlier c@d entry is gone.
    EXPECT_EQ(aws.secret("lantrove-cache"), updated.dump());
    EXPECT_TRUE(log.contains("Saving credential cache to AWS Secret \"lantrove-cache\""));
    EXPECT_TRUE(log.contains("Cached 1 account entries to AWS Secret \"lantrove-cache\""));
    EXPECT_EQ(aws.malformed_requests(), 0);
}

TEST_F(AwsStoreTest, MissingSecretIsCreated) {
    // Loading a missing secret returns an empty mapping, and creating the secret is part of that
    // load.
    EXPECT_TRUE(AWSSecretsManagerCacheStore::load("fresh").empty());
    EXPECT_TRUE(
        log.contains("AWS ResourceNotFoundException: Secrets Manager can't find the specified secret."));
    EXPECT_TRUE(log.contains("AWS Secret \"fresh\" does not exist - attempting to create it"));
    EXPECT_TRUE(log.contains("Created new AWS Secret \"fresh\""));
    EXPECT_TRUE(aws.has_secret("fresh"));

    AWSSecretsManagerCacheStore::save("other", {{"a@b", {{"token_salt", "s"}}}});
    // The recorded calls hold exactly one GetSecretValue, so save never reads the secret before
    // writing it.
    EXPECT_EQ(aws.calls(), (std::vector<std::string>{"GetSecretValue", "CreateSecret", "PutSecretValue",
                                                     "CreateSecret", "PutSecretValue"}));
    EXPECT_EQ(aws.secret("other"), R"({"a@b":{"token_salt":"s"}})");
}

TEST_F(AwsStoreTest, ArnsAreNeverCreated) {
    const std::string arn = "arn:aws:secretsmanager:eu-west-1:123456789012:secret:gone";
    // A missing secret named by ARN is not created. Only GetSecretValue is called and the result
    // is empty.
    EXPECT_TRUE(AWSSecretsManagerCacheStore::load(arn).empty());
    EXPECT_TRUE(log.contains("Creating new AWS Secret \"" + arn +
                             "\" failed - it is not possible to choose specific ARNs for new secrets"));
    EXPECT_EQ(aws.calls(), std::vector<std::string>{"GetSecretValue"});
}

TEST_F(AwsStoreTest, AccessDeniedAndOtherFailuresAreLogged) {
    // deny makes the fake refuse the named operation. Each refusal is logged with the permission
    // it needs.
    aws.deny("CreateSecret");
    AWSSecretsManagerCacheStore::load("missing");
    EXPECT_TRUE(
        log.contains("Creating new AWS Secret \"missing\" failed - access denied: does the IAM user have the "
                     "`secretsmanager:CreateSecret` permission?"));
    aws.put_secret("s", R"({})");
    aws.deny("GetSecretValue");
    aws.deny("PutSecretValue");
    // A refused read gives an empty mapping.
    EXPECT_TRUE(AWSSecretsManagerCacheStore::load("s").empty());
    AWSSecretsManagerCacheStore::save("s", {{"a@b", {{"x", "y"}}}});
    EXPECT_TRUE(
        log.contains("Fetching AWS Secret \"s\" failed - access denied: does the IAM user have the "
                     "`secretsmanager:GetSecretValue` permission?"));
    EXPECT_TRUE(
        log.contains("Caching to AWS Secret \"s\" failed - access denied: does the IAM user have the "
                     "`secretsmanager:PutSecretValue` permission?"));
    // The refused PutSecretValue left the stored "{}" unchanged.
    EXPECT_EQ(aws.secret("s"), "{}");
}

TEST_F(AwsStoreTest, UnexpectedFailuresAreLogged) {
    // A secret that is not a JSON object, and an endpoint that does not answer.
    aws.put_secret("garbage", "not json");
    // Text that is not a JSON object loads as an empty mapping.
    EXPECT_TRUE(AWSSecretsManagerCacheStore::load("garbage").empty());
    ::setenv("LANTROVE_AWS_ENDPOINT_URL",
             ("http://127.0.0.1:" + std::to_string(testing::free_port())).c_str(), 1);
    EXPECT_TRUE(AWSSecretsManagerCacheStore::load("s").empty());
    AWSSecretsManagerCacheStore::save("s", {});
    EXPECT_TRUE(
        log.contains("Fetching AWS Secret \"garbage\" failed - unexpected error; see the proxy debug log"));
    EXPECT_TRUE(log.contains("Fetching AWS Secret \"s\" failed - unexpected error; see the proxy debug log"));
    EXPECT_TRUE(
        log.contains("Caching to AWS Secret \"s\" failed - unexpected error; see the proxy debug log"));
}

TEST_F(AwsStoreTest, NamedProfileFromSharedFiles) {
    FakeSecretsManager profile_aws{"AKIDPROFILE", "ap-south-1"};
    write_text(home / "credentials",
               "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = d\n"
               "[work]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = p\n");
    write_text(home / "config", "[profile work]\nregion = ap-south-1\n");
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home / "credentials").c_str(), 1);
    ::setenv("AWS_CONFIG_FILE", (home / "config").c_str(), 1);
    ::unsetenv("AWS_REGION");
    ::setenv("LANTROVE_AWS_ENDPOINT_URL", profile_aws.endpoint().c_str(), 1);
    profile_aws.put_secret("name", R"({"a@b":{"access_token":"p"}})");
    // In "work||name", the part before "||" picks the profile and the rest is the secret name.
    // With AWS_REGION unset, the region must come from "[profile work]" in the config file, and
    // the fake checks both that region and AKIDPROFILE. The log shows the full string as the
    // secret name.
    EXPECT_EQ(AWSSecretsManagerCacheStore::load("work||name")["a@b"]["access_token"], "p");
    EXPECT_TRUE(log.contains("Fetched 1 cached account entries from AWS Secret \"work||name\""));
    EXPECT_EQ(profile_aws.malformed_requests(), 0);

    // No credentials for an unknown profile: no client at all.
    AWSSecretsManagerCacheStore::load("nobody||name");
    EXPECT_TRUE(
        log.contains("Unable to get AWS SDK client; cannot fetch credentials from AWS Secrets Manager"));
    AWSSecretsManagerCacheStore::save("nobody||name", {});
    EXPECT_TRUE(
        log.contains("Unable to get AWS SDK client; cannot cache credentials to AWS Secrets Manager"));
}

TEST_F(AwsStoreTest, AppConfigUsesTheStoreAsSeparateCache) {
    TempDir dir;
    const auto config_path = dir / "lantrove.config";
    const std::string config_text = "[a@b]\ntoken_url = t\nclient_id = c\n";
    write_text(config_path, config_text);
    // The secret holds a client_id, but the config file's value must win, so only cached keys are
    // taken from the store.
    aws.put_secret("cache", R"({"a@b":{"access_token":"enc","client_id":"not merged"}})");
    AppConfig::set_paths(config_path, "aws:cache");
    AppConfig::unload();
    auto config = AppConfig::get();
    EXPECT_EQ(config->get("a@b", "access_token"), "enc");
    EXPECT_EQ(config->get("a@b", "client_id"), "c");
    config->set("a@b", "refresh_token", "r");
    AppConfig::save();
    // The save puts only cached keys (access_token and refresh_token) into the secret, and the
    // config file text stays exactly as written.
    EXPECT_EQ(aws.secret("cache"), R"({"a@b":{"access_token":"enc","refresh_token":"r"}})");
    EXPECT_EQ(read_text(config_path), config_text);
}

}  // namespace
}  // namespace lantrove
