// SPDX-License-Identifier: GPL-2.0-or-later
// An iTunesDB written by libgpod's own writer from a table of tracks.

#include "itdb_writer.h"

#include <cstdio>
#include <memory>

#include <gpod/itdb.h>

namespace {

// Turns a table of rows into an iTunesDB: each row becomes a heap-allocated track, the tracks join
// a database and its master playlist, then the extra playlists refer to them by table position.
// Ids are overridden only after that, just before libgpod writes the file. The database owns its
// tracks and playlists, so this deleter releases them all on every way out.
struct db_free {
    void operator()(Itdb_iTunesDB* db) const { itdb_free(db); }
};

gchar* dup(const std::optional<std::string>& s)
{
    // The track frees its strings with g_free, so each needs its own GLib copy; an absent value
    // stays null, distinct from "".
    return s ? g_strdup(s->c_str()) : nullptr;
}

}  // namespace

Itdb_Track* new_track(const track_spec& row)
{
    Itdb_Track* t = itdb_track_new();
    t->title = dup(row.title);
    t->artist = dup(row.artist);
    t->album = dup(row.album);
    t->genre = dup(row.genre);
    t->composer = dup(row.composer);
    t->ipod_path = dup(row.ipod_path);
    t->year = row.year;
    t->cd_nr = row.cd_nr;
    t->track_nr = row.track_nr;
    t->bitrate = row.bitrate;
    t->tracklen = row.tracklen;
    t->rating = row.rating;
    t->playcount = row.playcount;
    // Zero keeps the media type that itdb_track_new set.
    if (row.mediatype)
        t->mediatype = row.mediatype;
    t->description = dup(row.description);
    return t;
}

bool write_itunesdb(const std::string& path, const std::vector<track_spec>& tracks,
                    const std::vector<std::vector<std::size_t>>& playlists, track_ids ids)
{
    std::unique_ptr<Itdb_iTunesDB, db_free> db(itdb_new());
    Itdb_Playlist* master = itdb_playlist_new("iPod", FALSE);
    itdb_playlist_set_mpl(master);
    itdb_playlist_add(db.get(), master, -1);  // the database owns it from here
    std::vector<Itdb_Track*> added;
    for (const track_spec& row : tracks) {
        Itdb_Track* t = new_track(row);
        itdb_track_add(db.get(), t, -1);  // owned by the database
        itdb_playlist_add_track(master, t, -1);
        added.push_back(t);
    }
    for (std::size_t i = 0; i < playlists.size(); ++i) {
        Itdb_Playlist* list = itdb_playlist_new(("Playlist " + std::to_string(i + 1)).c_str(), FALSE);
        itdb_playlist_add(db.get(), list, -1);
        // A position past the table makes at() throw std::out_of_range; {{0, 5, 299}} needs at
        // least 300 rows and yields one list, "Playlist 1".
        for (const std::size_t position : playlists[i])
            itdb_playlist_add_track(list, added.at(position), -1);
    }
    // itdb_track_add gave each track its ids; the writer stores whatever the track holds.
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (tracks[i].dbid)
            added[i]->dbid = added[i]->dbid2 = *tracks[i].dbid;
        // Zeroing comes after the row's own id and so wins over it; of 300 tracks,
        // every_second_zeroed clears positions 1, 3 ... 299, which is 150.
        if (ids == track_ids::zeroed || (ids == track_ids::every_second_zeroed && i % 2 == 1))
            added[i]->dbid = added[i]->dbid2 = 0;
    }
    GError* error = nullptr;
    if (!itdb_write_file(db.get(), path.c_str(), &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        return false;
    }
    return true;
}
