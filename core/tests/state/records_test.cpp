// JSON forms of the transfer records and the progress event, and the
// enumeration texts.
#include "state/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "state/progress.hpp"
#include "state/records_json.hpp"
#include "util/utf8.hpp"

namespace tessellane::state {
namespace {

// Pins the exact JSON bytes of the records and the progress event along two routes: to_json_text,
// and conversion to an nlohmann value tree that is then dumped. The transfer tests start from the
// record built here, which leaves its optional members and attempt count unset, and change only
// what they examine. The text form keeps declared order while a plain nlohmann::json tree sorts
// its keys, so one record is held against two different literals. The last test covers the
// enumeration texts that both routes write.
TransferRecord bare_transfer() {
  TransferRecord r;
  r.id = "t1";
  r.kind = TransferKind::Download;
  r.room_id = "room";
  r.file_name = "a.txt";
  r.local_path = "/tmp/a.txt";
  r.total_bytes = 10;
  r.transferred_bytes = 0;
  r.state = PersistedTransferState::Queued;
  r.updated_at = "2026-01-01T00:00:00+00:00";
  return r;
}

TEST(RecordsJson, TransferWithoutOptionalsWritesEveryMemberInDeclaredOrder) {
  // Unset optionals appear as null rather than being left out, and attempts shows its default of
  // 0. Comparing the whole string makes member order part of the check.
  EXPECT_EQ(to_json_text(bare_transfer()),
            R"({"id":"t1","kind":"download","jobId":null,"remoteId":null,"mediaId":null,"transferStrategy":null,)"
            R"("storageBackend":null,"roomId":"room","fileName":"a.txt","localPath":"/tmp/a.txt","folderPath":null,)"
            R"("totalBytes":10,"sourceModifiedNs":null,"transferredBytes":0,"state":"queued","error":null,)"
            R"("updatedAt":"2026-01-01T00:00:00+00:00","attempts":0,"lastRetryAt":null})");
}

TEST(RecordsJson, TransferValuesAtTheEdges) {
  TransferRecord r = bare_transfer();
  // The largest unsigned 64-bit value would print as -1 through a signed integer and lose its last
  // digits through a double, so all twenty digits must survive.
  r.total_bytes = std::numeric_limits<std::uint64_t>::max();
  // The modification time is signed, and this value does not fit in 32 bits, so narrowing would
  // change its digits.
  r.source_modified_ns = -5'000'000'000;
  r.file_name = "say \"hi\"\\\n";
  r.state = PersistedTransferState::Cancelled;
  r.attempts = std::numeric_limits<std::uint32_t>::max();
  const std::string text = to_json_text(r);
  // The comma in the pattern ends the number, so a longer run of digits with the same start cannot
  // match.
  EXPECT_NE(text.find(R"("totalBytes":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sourceModifiedNs":-5000000000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fileName":"say \"hi\"\\\n",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"cancelled")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("attempts":4294967295,)"), std::string::npos) << text;
}

TEST(RecordsJson, ValueTreeSortsKeysForTheQueueSnapshot) {
  TransferRecord r = bare_transfer();
  r.job_id = "j";
  // nlohmann::json keeps object members in a sorted map, so attempts comes first here although the
  // record declares id first.
  nlohmann::json j = r;
  EXPECT_EQ(j.dump(),
            R"({"attempts":0,"error":null,"fileName":"a.txt","folderPath":null,"id":"t1","jobId":"j",)"
            R"("kind":"download","lastRetryAt":null,"localPath":"/tmp/a.txt","mediaId":null,"remoteId":null,)"
            R"("roomId":"room","sourceModifiedNs":null,"state":"queued","storageBackend":null,"totalBytes":10,)"
            R"("transferStrategy":null,"transferredBytes":0,"updatedAt":"2026-01-01T00:00:00+00:00"})");
  // The ordered tree is the declared form.
  nlohmann::ordered_json o = r;
  // ordered_json keeps insertion order, so this holds only while the conversion inserts members in
  // the same sequence as the text writer.
  EXPECT_EQ(o.dump(), to_json_text(r));
}

TEST(RecordsJson, JobBothForms) {
  // Filled by position: the empty optional is destinationPath and the string after it is
  // folderPath. Times are carried as text, so the fractional second in the last one must come out
  // as given.
  TransferJobRecord job{"j1",
                        TransferKind::Upload,
                        "room",
                        "Day1",
                        std::nullopt,
                        "Dailies/Day1",
                        "2026-01-01T00:00:00+00:00",
                        "2026-01-02T00:00:00.5+00:00"};
  EXPECT_EQ(to_json_text(job), R"({"id":"j1","kind":"upload","roomId":"room","label":"Day1","destinationPath":null,)"
                               R"("folderPath":"Dailies/Day1","createdAt":"2026-01-01T00:00:00+00:00",)"
                               R"("updatedAt":"2026-01-02T00:00:00.5+00:00"})");
  nlohmann::json j = job;
  EXPECT_EQ(j.dump(),
            R"({"createdAt":"2026-01-01T00:00:00+00:00","destinationPath":null,"folderPath":"Dailies/Day1",)"
            R"("id":"j1","kind":"upload","label":"Day1","roomId":"room","updatedAt":"2026-01-02T00:00:00.5+00:00"})");
}

TEST(RecordsJson, ErrorEntryAndDailyBandwidth) {
  TransferError e{42, "t1", "2026-01-01T00:00:00+00:00", 3, std::nullopt, "network", "connection refused"};
  EXPECT_EQ(to_json_text(e), R"({"id":42,"transferId":"t1","occurredAt":"2026-01-01T00:00:00+00:00","attempt":3,)"
                             R"("httpStatus":null,"errorKind":"network","message":"connection refused"})");
  // Setting the optional turns null into a bare number without quotes.
  e.http_status = 503;
  EXPECT_NE(to_json_text(e).find(R"("httpStatus":503,)"), std::string::npos);
  EXPECT_EQ(to_json_text(DailyBandwidth{"2026-01-01", 30, 150}),
            R"({"date":"2026-01-01","downloadBytes":30,"uploadBytes":150})");
}

// The queue snapshot is a value tree; a path with bytes that are not UTF-8
// must neither make its writer throw nor differ from the text form.
TEST(RecordsJson, TextThatIsNotUtf8IsWrittenLossilyInBothForms) {
  // A hex escape takes in every hex digit that follows it, so the text after one must start with
  // another character, as the l of lone and the r of rogate do.
  const std::string cases[] = {
      "/home/u/caf\xE9.mov",         // Latin-1
      "cut \xE2\x82",                // truncated sequence at the end
      "\x80lone continuation",       // no lead byte
      "over\xC0\xAFlong",            // overlong slash
      "sur\xED\xA0\x80rogate",       // encoded surrogate
      "mixed \xFF\xFE ok \xC3\xA9",  // invalid bytes beside valid text
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    const std::string lossy = util::to_utf8_lossy(raw);
    // What the compact writer makes of the raw text: the text form's bytes.
    const std::string quoted = nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The lossy conversion must put in the same replacement characters, in the same number, as the
    // JSON writer's replace mode, or the two forms would drift apart. The plain dump on the left
    // is strict and throws on bad UTF-8, so it also proves the converted text valid.
    EXPECT_EQ(nlohmann::json(lossy).dump(), quoted);

    TransferRecord r = bare_transfer();
    r.local_path = raw;
    r.file_name = raw;
    r.error = raw;
    std::string tree_text;
    // The default dump throws on invalid UTF-8, so this passes only if the conversion has already
    // cleaned the strings while building the tree.
    ASSERT_NO_THROW({
      nlohmann::json j = r;
      tree_text = j.dump();
      EXPECT_EQ(j.at("localPath"), lossy);
      nlohmann::ordered_json o = r;
      EXPECT_EQ(o.dump(), to_json_text(r));
    });
    // The quoted text brings its own quotation marks from dump, so only the key and colon are
    // added.
    EXPECT_NE(tree_text.find("\"localPath\":" + quoted), std::string::npos) << tree_text;
    EXPECT_NE(to_json_text(r).find("\"localPath\":" + quoted + ","), std::string::npos);

    TransferJobRecord job{"j", TransferKind::Upload, "room", raw, raw, raw, "c", "u"};
    TransferError e{1, "t", "", 1, std::nullopt, "io", raw};
    ProgressEvent p{raw, TransferState::Running, 0, 0, 0, std::nullopt, 0, 0};
    DailyBandwidth d{raw, 0, 0};
    // Comparing one member proves only that member clean. The full dumps would throw if another
    // string, such as the job's folderPath, had stayed raw.
    ASSERT_NO_THROW({
      EXPECT_EQ(nlohmann::json(job).at("label"), lossy);
      EXPECT_EQ(nlohmann::json(job).at("destinationPath"), lossy);
      EXPECT_EQ(nlohmann::json(e).at("message"), lossy);
      EXPECT_EQ(nlohmann::json(p).at("transfer_id"), lossy);
      EXPECT_EQ(nlohmann::json(d).at("date"), lossy);
      (void)nlohmann::json(job).dump();
      (void)nlohmann::json(e).dump();
      (void)nlohmann::json(p).dump();
      (void)nlohmann::json(d).dump();
    });
  }
}

TEST(ProgressJson, SnakeCaseKeysAndNullEstimate) {
  ProgressEvent cancelled{"t1", TransferState::Cancelled, 0, 0, 0, std::nullopt, 0, 0};
  // Progress events differ from the records in two ways: keys are snake_case and the state is
  // capitalised, so Cancelled here stands against cancelled in a persisted transfer.
  EXPECT_EQ(to_json_text(cancelled),
            R"({"transfer_id":"t1","state":"Cancelled","bytes_transferred":0,"total_bytes":0,"speed_bps":0,)"
            R"("eta_seconds":null,"chunks_completed":0,"chunks_total":0})");
  ProgressEvent finalizing{"t2",
                           TransferState::Finalizing,
                           std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max(),
                           7,
                           12,
                           4,
                           4};
  EXPECT_EQ(to_json_text(finalizing),
            R"({"transfer_id":"t2","state":"Finalizing","bytes_transferred":18446744073709551615,)"
            R"("total_bytes":18446744073709551615,"speed_bps":7,"eta_seconds":12,"chunks_completed":4,)"
            R"("chunks_total":4})");
}

TEST(EnumTexts, ParsingIsExact) {
  struct Case {
    std::string_view text;
    std::optional<TransferEventType> want;
  };
  // Near misses in case, word style or leading space must give no value, as must empty text;
  // nothing is trimmed or folded.
  const Case cases[] = {
      {"chunk_completed", TransferEventType::ChunkCompleted},
      {"resumed", TransferEventType::Resumed},
      {"Chunk_completed", std::nullopt},
      {"chunkCompleted", std::nullopt},
      {" started", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_event_type_from_str(c.text), c.want) << c.text;

  for (auto s :
       {PersistedTransferState::Queued, PersistedTransferState::Running, PersistedTransferState::Paused,
        PersistedTransferState::Completed, PersistedTransferState::Failed, PersistedTransferState::Cancelled}) {
    // The round trip ties writer and parser together: a state whose text is changed on one side
    // only fails here.
    EXPECT_EQ(persisted_state_from_str(to_string(s)), s);
  }
  // The written form is lowercase upload, so the capitalised word is not a kind.
  EXPECT_EQ(transfer_kind_from_str("Upload"), std::nullopt);
  EXPECT_EQ(to_string(TransferState::Finalizing), "Finalizing");
}

}  // namespace
}  // namespace tessellane::state
