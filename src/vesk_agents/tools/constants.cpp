// Settings and names of the connector platform: its address and key, read
// from the environment once when this module is first imported, the number of
// attempts of the platform's listings, the connector apps and the endpoints of
// each app, and the table from an app to its endpoint enumeration.
#include "runtime/runtime.hpp"

#include <utility>

namespace {

using Members = std::initializer_list<std::pair<const char*, const char*>>;

// Every app's endpoints begin with the platform's integration endpoints.
constexpr std::pair<const char*, const char*> kShared[] = {
    {"INTEGRATIONS", "integrations"},
    {"USER_HAS_INTEGRATION", "integration-exists"},
    {"SUCCESS_AUTHORIZE_CALLBACK", "success-authorize-callback"},
};

// A plain Enum (not a string enum): members never equal their texts; callers
// pass `member.value` to the connector.
py::object endpoint_enum(rt::Scope& m, const char* name, const char* doc, Members members) {
    // The class is built through Enum's own machinery, so the usual Enum rules hold for the pairs
    // set below: a repeated member name fails while the module loads, and a repeated value becomes
    // an alias of the earlier member instead of a second one.
    rt::ClassBuilder c = m.cls(name, py::make_tuple(m.get("Enum")), py::dict(), doc);
    // The shared members go in first because an Enum iterates in definition order: listing
    // TwitterEndpoint gives INTEGRATIONS, USER_HAS_INTEGRATION and SUCCESS_AUTHORIZE_CALLBACK,
    // then SEARCH. An app's own pair must therefore use neither a shared name nor a shared value.
    for (const auto& [member, value] : kShared) c.set(member, py::str(value));
    for (const auto& [member, value] : members) c.set(member, py::str(value));
    return c.finish();
}

void body(rt::Scope& m) {
    py::object os = rt::import("os");
    m.set("os", os);
    // Enum has to be in the module before the first class is made, since endpoint_enum fetches it
    // from there with m.get, as the Action class does.
    m.from_import("enum", {"Enum"});
    m.from_import("typing", {"Type"});

    py::object environ = os.attr("environ");
    // An unset variable gives None and the import still succeeds; the failure comes later, when
    // BaseZuvoTool builds its connector and that raises ValueError. Modules that import these two
    // names hold their own binding, so a change of the environment or of these names after loading
    // does not reach them.
    m.set("ZUVO_API_BASE_URL", environ.attr("get")("ZUVO_API_BASE_URL"));
    m.set("ZUVO_API_KEY", environ.attr("get")("ZUVO_API_KEY"));
    // This one is fixed in code, unlike the two settings above; no environment variable changes
    // it.
    m.set("ZUVO_FETCH_MAX_RETRIES", py::int_(3));

    // The values are the app names sent to the platform. The availability probe in BaseZuvoTool
    // writes "github" as a literal instead of using this member, so a changed text here has to be
    // changed there too.
    rt::ClassBuilder action = m.cls("Action", py::make_tuple(m.get("Enum")), py::dict(), "Actions for ZUVO Connector.");
    action.set("GITHUB", py::str("github"));
    action.set("GOOGLE", py::str("google"));
    action.set("GOOGLE_DRIVE", py::str("google_drive"));
    action.set("GOOGLE_MAIL", py::str("google_mail"));
    action.set("TWITTER", py::str("twitter"));
    // The finished class is needed further down, where its members become the keys of the endpoint
    // table and the class itself appears in the table's annotation.
    py::object Action = action.finish();

    // Member names and platform texts are separate and often differ: GET_COMMITS stands for
    // "list_commits" and GET_PULL for "get_pull". Code refers to the name, the platform sees the
    // value, so a name can be changed without touching the request. The text "list_projects" is
    // also written as a literal in the availability probe.
    py::object github = endpoint_enum(
        m, "GitHubEndpoint", "GitHub endpoints for ZUVO Connector.",
        {{"CREATE_ISSUE_HANDLER", "create_issue"},
         {"GET_ISSUE_HANDLER", "get_issue"},
         {"LIST_ISSUES", "list_issues"},
         {"LIST_ISSUES_COMMENTS", "list_issues_comments"},
         {"SEARCH_ALL_ISSUES", "search_issues"},
         {"GET_COMMITS", "list_commits"},
         {"SEARCH_COMMITS", "search_commits"},
         {"GET_COLLABORATORS", "list_collaborators"},
         {"GET_RELEASES", "list_releases"},
         {"GET_CONTRIBUTORS", "list_contributors"},
         {"GET_LANGUAGES", "list_languages"},
         {"SEARCH_CONTRIBUTIONS", "search_contributions"},
         {"LIST_PULL_REQUESTS", "list_pull_requests"},
         {"SEARCH_PR", "search_pull_requests"},
         {"GET_PULL", "get_pull"},
         {"GET_ALL_CONTRIBUTOR_COMMIT_ACTIVITIES", "get_all_contributor_commit_activities"},
         {"GET_COMMIT_ACTIVITY", "get_the_last_year_of_commit_activity"},
         // The platform's endpoint name ends in one blank.
         {"GET_WEEKLY_COMMIT_COUNTS", "get_weekly_commit_count "},
         {"GET_USER_CONTRIBUTION_STATISTICS", "get_user_contribution_statistics"},
         {"LIST_PROJECT_ITEMS", "list_project_items"},
         {"LIST_PROJECTS", "list_projects"}});
    // RECENT_FILES carries the longer text "list_recent_files_from_yesterday", so the member name
    // alone does not tell the time span the endpoint name promises.
    py::object drive = endpoint_enum(m, "GoogleDriveEndpoint", "Google Drive endpoints for ZUVO Connector.",
                                     {{"SEARCH_FILES", "search_files"},
                                      {"GET_FILE", "get_file"},
                                      {"CREATE_FILE", "create_file"},
                                      {"CREATE_FOLDER", "create_folder"},
                                      {"UPDATE_FILE", "update_file"},
                                      {"UPDATE_FOLDER", "update_folder"},
                                      {"COPY_FILE", "copy_file"},
                                      {"DELETE_FILE", "delete_file"},
                                      {"SUMMARIZE_FOLDER_FILES_BY_TYPE", "summarize_folder_files_by_type"},
                                      {"SUMMARIZE_TOTAL_FILES_BY_TYPE", "summarize_total_files_by_type"},
                                      {"RECENT_FILES", "list_recent_files_from_yesterday"},
                                      {"CREATE_PERMISSION", "create_permission"},
                                      {"LIST_PERMISSIONS", "list_permissions"},
                                      {"GET_PERMISSION", "get_permission"},
                                      {"UPDATE_PERMISSION", "update_permission"},
                                      {"DELETE_PERMISSION", "delete_permission"},
                                      {"DOWNLOAD_FILE", "download_file"}});
    // The result is not kept because Action has no member for this app and the table below has no
    // row for it; callers reach these endpoints by the class name, not through MAP.
    endpoint_enum(m, "GoogleDocsEndpoint", "Google Docs endpoints for ZUVO Connector.",
                  {{"GET_DOCUMENT", "get_document"},
                   {"LIST_DOCUMENTS", "list_documents"},
                   {"CREATE_DOCUMENT", "create_document"},
                   {"UPDATE_DOCUMENT", "update_document"},
                   {"COPY_CONTENT", "copy_content"},
                   {"UPDATE_DOCUMENT_MARKDOWN", "update_document_markdown"},
                   {"LIST_COMMENTS", "list_comments"},
                   {"SUMMARIZE_COMMENTS", "summarize_comments"}});
    // USERINFO appears here and in the mail enumeration with the same text. They are members of
    // different classes and never compare equal, so only their values can be exchanged.
    py::object google =
        endpoint_enum(m, "GoogleEndpoint", "Google endpoints for ZUVO Connector.", {{"USERINFO", "userinfo"}});
    py::object twitter = endpoint_enum(m, "TwitterEndpoint", "Twitter endpoints for ZUVO Connector.",
                                       {{"SEARCH", "tweet_search"},
                                        {"GET_TWEETS", "get_tweets"},
                                        {"GET_THREAD", "get_thread"},
                                        {"GET_USERS", "get_users"}});
    py::object mail = endpoint_enum(m, "GoogleMailEndpoint", "Google Mail endpoints for ZUVO Connector.",
                                    {{"CREATE_DRAFT", "create_draft"},
                                     {"LIST_DRAFTS", "list_drafts"},
                                     {"SEND_DRAFT", "send_draft"},
                                     {"GET_DRAFT", "get_draft"},
                                     {"MODIFY_DRAFT", "modify_draft"},
                                     {"LIST_LABELS", "list_labels"},
                                     {"LABEL_STATS", "label_stats"},
                                     {"GET_LABEL_DETAILS", "get_label_details"},
                                     {"CREATE_LABELS", "create_labels"},
                                     {"MODIFY_LABELS", "modify_labels"},
                                     {"DELETE_LABELS", "delete_labels"},
                                     {"SEND_EMAIL", "send_email"},
                                     {"LIST_EMAILS", "list_emails"},
                                     {"GET_EMAIL_DETAILS", "get_email_details"},
                                     {"MODIFY_EMAIL", "modify_email"},
                                     {"DELETE_EMAIL", "delete_email"},
                                     {"TRASH_EMAIL", "trash_email"},
                                     {"UNTRASH_EMAIL", "untrash_email"},
                                     {"LIST_THREADS", "list_threads"},
                                     {"THREAD_DETAILS", "thread_details"},
                                     {"MODIFY_THREAD", "modify_thread"},
                                     {"GET_AUTO_REPLY", "get_auto_reply"},
                                     {"SET_AUTO_REPLY", "set_auto_reply"},
                                     {"GET_ATTACHMENT", "get_attachment"},
                                     {"USERINFO", "userinfo"}});

    // A plain class with no bases serves as a namespace: the table is read as
    // ActionEndpointMap.MAP and no instance is needed.
    rt::ClassBuilder map = m.cls("ActionEndpointMap", py::tuple(), py::dict(),
                                 "Maps Action enums to their corresponding Endpoint enums.");
    // Keys are Action members, not strings. MAP[Action.GITHUB] gives GitHubEndpoint, while
    // MAP["github"] raises KeyError; a caller holding the text converts it first with
    // Action("github"). A new app needs its Action member, its endpoint enumeration and a row
    // here.
    py::dict table;
    table[Action.attr("GITHUB")] = github;
    table[Action.attr("GOOGLE")] = google;
    table[Action.attr("GOOGLE_DRIVE")] = drive;
    table[Action.attr("GOOGLE_MAIL")] = mail;
    table[Action.attr("TWITTER")] = twitter;
    py::object Type = m.get("Type");
    // The value type is Type[Enum] because the rows hold the enumeration classes themselves, not
    // members, and those classes have no closer common base than Enum.
    map.field("MAP", rt::type(PyDict_Type)[py::make_tuple(Action, Type[m.get("Enum")])], table);
    map.finish();
}

}  // namespace

// BaseZuvoTool's module imports its settings by this dotted name, so the two must change together.
RT_MODULE("vesk_agents.tools.constants", body);
