/*
 * Supplies the wording shown to the user in French and English: two constant tables of interface
 * strings, and a translator for messages that are already composed in French at run time. `tr`
 * hands out a whole table by language code, and since entries are told apart by position alone,
 * both tables must keep the same order. `own_text` takes a finished French message and, for
 * English, passes it through a list of phrase pairs, with `replace_own` applying each pair to the
 * result of the one before. Both functions read code 1 as English and every other value as French.
 * Nothing here changes after start-up, so calls may come in any order.
 */
#include "ui/texts.h"

namespace ui {
namespace {

// The position of a string is its identity, and the number beside it only helps the reader; the
// compiler checks neither. A new text goes in at the same index here and in `kEnglish`. Mind the
// commas: adjacent literals are joined, which is intended for entries 164 and 177, but a comma
// lost elsewhere would merge two entries and shift all later ones by one. Some sentences quote
// other labels, such as 54 quoting ADD (45), 101 quoting + FOLDER (102) and 116 quoting SCAN GAIN
// (105), so renaming a label means changing those sentences too.
constexpr UiTexts kFrench{{
    "SETUP",                                                          // 0
    "Kavri — Setup",                                                  // 1
    "VISUALIZER",                                                     // 2
    "Kavri — Visualizer",                                             // 3
    "WAVEFORM",                                                       // 4
    "LOWPASS",                                                        // 5
    "SPECTRUM",                                                       // 6
    "CUTOFF",                                                         // 7
    "RÉMANENCE",                                                      // 8
    "PLANCHER",                                                       // 9
    "HALO",                                                           // 10
    "COULEURS",                                                       // 11
    "ÉDITER",                                                         // 12
    "Kavri — Couleurs",                                               // 13
    "TEMPLATES",                                                      // 14
    "MES TEMPLATES",                                                  // 15
    "COPIER",                                                         // 16
    "NOUVEAU",                                                        // 17
    "mon thème",                                                      // 18
    "SUPPRIMER",                                                      // 19
    "RENOMMER",                                                       // 20
    "(aucun — copiez un template)",                                   // 21
    "template intégré — copiez pour le modifier",                     // 22
    "Fond",                                                           // 23
    "Panneau",                                                        // 24
    "Écran",                                                          // 25
    "Accent",                                                         // 26
    "Accent atténué",                                                 // 27
    "Danger",                                                         // 28
    "Bouton",                                                         // 29
    "Bouton survolé",                                                 // 30
    "Sélection",                                                      // 31
    "Grille",                                                         // 32
    "LIBRARY",                                                        // 33
    "HISTORY",                                                        // 34
    "Kavri — History",                                                // 35
    "Aucun morceau écouté — le seuil du Setup filtre l'historique",   // 36
    "HIST MIN",                                                       // 37
    "TOP",                                                            // 38
    "PLAYLIST",                                                       // 39
    "RADIO",                                                          // 40
    "MEDIA",                                                          // 41
    "Écoute",                                                         // 42
    "DATE",                                                           // 43
    "NOM",                                                            // 44
    "ADD",                                                            // 45
    "CLEAR PLAYLIST",                                                 // 46
    "LANG",                                                           // 47
    "FR",                                                             // 48
    "EN",                                                             // 49
    "A−",                                                             // 50
    "A+",                                                             // 51
    "TAILLE",                                                         // 52
    "Playlist",                                                       // 53
    "  Playlist vide — ADD ou glissez des fichiers ici",              // 54
    "Vol",                                                            // 55
    "Debug",                                                          // 56
    "EXPORT LOG",                                                     // 57
    "EQ",                                                             // 58
    "TRANSITION",                                                     // 59
    "INSTANT",                                                        // 60
    "FADE",                                                           // 61
    "CROSSFADE",                                                      // 62
    "DUREE",                                                          // 63
    "SORTIE",                                                         // 64
    "LOCAL",                                                          // 65
    "VBAN",                                                           // 66
    "DEVICE",                                                         // 67
    "DÉFAUT SYSTÈME",                                                 // 68
    "VBAN IP",                                                        // 69
    "PORT",                                                           // 70
    "FLUX",                                                           // 71
    "TAUX",                                                           // 72
    "VOL",                                                            // 73
    "EXCLU",                                                          // 74
    "aucune cible valide — audio local",                              // 75
    "SOURCE",                                                         // 76
    "AUCUNE",                                                         // 77
    "loopback",                                                       // 78
    "ERREUR",                                                         // 79
    "DESTINATION",                                                    // 80
    "AUCUNE (jeté)",                                                  // 81
    "NORM R128",                                                      // 82
    "ON",                                                             // 83
    "OFF",                                                            // 84
    "TRACK",                                                          // 85
    "ALBUM",                                                          // 86
    "THREAD",                                                         // 87
    "ANALYSER TOUT",                                                  // 88
    "EQ ON",                                                          // 89
    "EQ OFF",                                                         // 90
    "HIDE EQ",                                                        // 91
    "SHOW EQ",                                                        // 92
    "WebSrv",                                                         // 93
    "WebSrv ON",                                                      // 94
    "WebSrv OFF",                                                     // 95
    "DESKTOP",                                                        // 96
    "serveur local — l'UI tourne dans le navigateur",                 // 97
    "Ajouter des fichiers audio",                                     // 98
    "Kavri — Duveza",                                                 // 99
    "Kavri — Library",                                                // 100
    "Library vide — + FOLDER pour référencer un dossier",             // 101
    "+ FOLDER",                                                       // 102
    "Choisir un dossier à référencer",                                // 103
    "REMOVE",                                                         // 104
    "SCAN GAIN",                                                      // 105
    "CLEAR GAIN",                                                     // 106
    "CONFIRMER ?",                                                    // 107
    "SEL ALL",                                                        // 108
    "REFRESH",                                                        // 109
    "RÉPARER",                                                        // 110
    "pistes",                                                         // 111
    "gains",                                                          // 112
    "sélectionnées",                                                  // 113
    "scan",                                                           // 114
    "STOP",                                                           // 115
    "scan coupé — relancez SCAN GAIN pour reprendre",                 // 116
    "mesure",                                                         // 117
    "CHEMIN",                                                         // 118
    "ARTISTE",                                                        // 119
    "ALBUM",                                                          // 120
    "TITRE",                                                          // 121
    "ARBO",                                                           // 122
    "ARTIST",                                                         // 123
    "ALBUM",                                                          // 124
    "TITLE",                                                          // 125
    "N°",                                                             // 126
    "(inconnu)",                                                      // 127
    "(sans album)",                                                   // 128
    "vide",                                                           // 129
    "WEBRADIO",                                                       // 130
    "MES STATIONS",                                                   // 131
    "RECHERCHE",                                                      // 132
    "TAGS",                                                           // 133
    "PAYS",                                                           // 134
    "CODEC",                                                          // 135
    "BITRATE ≥",                                                      // 136
    "RECHERCHER",                                                     // 137
    "AFFICHER PLUS",                                                  // 138
    "Chargement…",                                                    // 139
    "stations en cache",                                              // 140
    "fin de la liste",                                                // 141
    "Aucune favorite — RECHERCHE puis ★",                             // 142
    "BUFFER",                                                         // 143
    "LIVE",                                                           // 144
    "STATION",                                                        // 145
    "ENREGISTREMENT",                                                 // 146
    "CHANGER…",                                                       // 147
    "DÉFAUT",                                                         // 148
    "Choisir le dossier d'enregistrement",                            // 149
    "Kavri — Aide",                                                   // 150
    "CLAVIER",                                                        // 151
    "SOURIS",                                                         // 152
    "UTILISATION",                                                    // 153
    "ESPACE — lecture / pause",                                       // 154
    "ENTRÉE — lire la sélection (pause si c'est la piste en cours)",  // 155
    "↑ / ↓ — volume",                                                 // 156
    "← / → — position ± 10 s",                                        // 157
    "PAGE HAUT / PAGE BAS — ligne précédente / suivante",             // 158
    "DÉBUT / FIN — première / dernière ligne",                        // 159
    "SUPPR — retirer la ligne sélectionnée",                          // 160
    "CTRL + ↑ / ↓ — déplacer la ligne sélectionnée",                  // 161
    "L — ajouter des fichiers",                                       // 162
    "F2 — cette aide",                                                // 163
    "Duveza : F1 plein écran · F3/F4 ± 10 s · F5 lecture/pause · F6 stop · F7/F8 piste "
    "préc./suiv. · ESC menu",                                                                 // 164
    "Clic — sélectionner la ligne",                                                           // 165
    "Double-clic — lire la ligne",                                                            // 166
    "Double-clic droit — retirer la ligne",                                                   // 167
    "Glisser une ligne — réordonner la playlist (la barre suit le curseur)",                  // 168
    "Point — statut de la station (vert = OK, rouge = flux mort)",                            // 169
    "TOP — trier la playlist par temps d'écoute",                                             // 170
    "ADD — ajouter des fichiers MP3 / OGG / FLAC / AAC (ou les glisser dans la playlist)",    // 171
    "WEBRADIO — stations (recherche, favorites, buffer, lecture live)",                       // 172
    "LIBRARY — parcourir la médiathèque, scan de gain (EBU R128)",                            // 173
    "HISTORY — dernières pistes écoutées",                                                    // 174
    "SETUP — langue, police, seuil historique, EQ, sortie, VBAN…",                            // 175
    "REC — enregistrer le flux en cours (fichier _partial_ si coupé, _error_ si flux mort)",  // 176
    "Chaque fenêtre flottante se déplace et se redimensionne librement ; sa position est "
    "mémorisée",  // 177
}};

// Same order as `kFrench`, index for index. Entries that read alike must not be merged: 119 and
// 123 are both ARTIST here but ARTISTE and ARTIST in French, and 132 and 137 are both SEARCH here
// but RECHERCHE and RECHERCHER there. Entries such as 48 and 49 are the same in both tables and
// still need their slot, because leaving one out would shift all that follow. Characters like ★,
// ↑, ≥ and … occur in both tables, so the font that draws them needs those glyphs whichever
// language is chosen.
constexpr UiTexts kEnglish{{
    "SETUP",                                                           // 0
    "Kavri — Setup",                                                   // 1
    "VISUALIZER",                                                      // 2
    "Kavri — Visualizer",                                              // 3
    "WAVEFORM",                                                        // 4
    "LOWPASS",                                                         // 5
    "SPECTRUM",                                                        // 6
    "CUTOFF",                                                          // 7
    "PERSIST",                                                         // 8
    "FLOOR",                                                           // 9
    "GLOW",                                                            // 10
    "COLORS",                                                          // 11
    "EDIT",                                                            // 12
    "Kavri — Colors",                                                  // 13
    "TEMPLATES",                                                       // 14
    "MY TEMPLATES",                                                    // 15
    "COPY",                                                            // 16
    "NEW",                                                             // 17
    "my theme",                                                        // 18
    "DELETE",                                                          // 19
    "RENAME",                                                          // 20
    "(none — copy a template)",                                        // 21
    "built-in template — copy to edit it",                             // 22
    "Background",                                                      // 23
    "Panel",                                                           // 24
    "Display",                                                         // 25
    "Accent",                                                          // 26
    "Dimmed accent",                                                   // 27
    "Danger",                                                          // 28
    "Button",                                                          // 29
    "Button hover",                                                    // 30
    "Selection",                                                       // 31
    "Grid",                                                            // 32
    "LIBRARY",                                                         // 33
    "HISTORY",                                                         // 34
    "Kavri — History",                                                 // 35
    "No track listened to — the Setup threshold filters the history",  // 36
    "HIST MIN",                                                        // 37
    "TOP",                                                             // 38
    "PLAYLIST",                                                        // 39
    "RADIO",                                                           // 40
    "MEDIA",                                                           // 41
    "Listened",                                                        // 42
    "DATE",                                                            // 43
    "NAME",                                                            // 44
    "ADD",                                                             // 45
    "CLEAR PLAYLIST",                                                  // 46
    "LANG",                                                            // 47
    "FR",                                                              // 48
    "EN",                                                              // 49
    "A−",                                                              // 50
    "A+",                                                              // 51
    "FONT",                                                            // 52
    "Playlist",                                                        // 53
    "  Playlist empty — ADD or drop files here",                       // 54
    "Vol",                                                             // 55
    "Debug",                                                           // 56
    "EXPORT LOG",                                                      // 57
    "EQ",                                                              // 58
    "TRANSITION",                                                      // 59
    "INSTANT",                                                         // 60
    "FADE",                                                            // 61
    "CROSSFADE",                                                       // 62
    "LENGTH",                                                          // 63
    "OUTPUT",                                                          // 64
    "LOCAL",                                                           // 65
    "VBAN",                                                            // 66
    "DEVICE",                                                          // 67
    "SYSTEM DEFAULT",                                                  // 68
    "VBAN IP",                                                         // 69
    "PORT",                                                            // 70
    "STREAM",                                                          // 71
    "RATE",                                                            // 72
    "VOL",                                                             // 73
    "EXCL",                                                            // 74
    "no valid target — local audio",                                   // 75
    "SOURCE",                                                          // 76
    "NONE",                                                            // 77
    "loopback",                                                        // 78
    "ERROR",                                                           // 79
    "DESTINATION",                                                     // 80
    "NONE (drained)",                                                  // 81
    "NORM R128",                                                       // 82
    "ON",                                                              // 83
    "OFF",                                                             // 84
    "TRACK",                                                           // 85
    "ALBUM",                                                           // 86
    "THREAD",                                                          // 87
    "ANALYZE ALL",                                                     // 88
    "EQ ON",                                                           // 89
    "EQ OFF",                                                          // 90
    "HIDE EQ",                                                         // 91
    "SHOW EQ",                                                         // 92
    "WebSrv",                                                          // 93
    "WebSrv ON",                                                       // 94
    "WebSrv OFF",                                                      // 95
    "DESKTOP",                                                         // 96
    "local server — the UI runs in the browser",                       // 97
    "Add audio files",                                                 // 98
    "Kavri — Duveza",                                                  // 99
    "Kavri — Library",                                                 // 100
    "Library empty — + FOLDER to reference a folder",                  // 101
    "+ FOLDER",                                                        // 102
    "Choose a folder to reference",                                    // 103
    "REMOVE",                                                          // 104
    "SCAN GAIN",                                                       // 105
    "CLEAR GAIN",                                                      // 106
    "CONFIRM ?",                                                       // 107
    "SEL ALL",                                                         // 108
    "REFRESH",                                                         // 109
    "REPAIR",                                                          // 110
    "tracks",                                                          // 111
    "gains",                                                           // 112
    "selected",                                                        // 113
    "scan",                                                            // 114
    "STOP",                                                            // 115
    "scan stopped — run SCAN GAIN again to resume",                    // 116
    "measure",                                                         // 117
    "PATH",                                                            // 118
    "ARTIST",                                                          // 119
    "ALBUM",                                                           // 120
    "TITLE",                                                           // 121
    "ARBO",                                                            // 122
    "ARTIST",                                                          // 123
    "ALBUM",                                                           // 124
    "TITLE",                                                           // 125
    "N°",                                                              // 126
    "(unknown)",                                                       // 127
    "(no album)",                                                      // 128
    "empty",                                                           // 129
    "WEBRADIO",                                                        // 130
    "MY STATIONS",                                                     // 131
    "SEARCH",                                                          // 132
    "TAGS",                                                            // 133
    "COUNTRY",                                                         // 134
    "CODEC",                                                           // 135
    "BITRATE ≥",                                                       // 136
    "SEARCH",                                                          // 137
    "SHOW MORE",                                                       // 138
    "Loading…",                                                        // 139
    "stations cached",                                                 // 140
    "end of list",                                                     // 141
    "No favorite — SEARCH then ★",                                     // 142
    "BUFFER",                                                          // 143
    "LIVE",                                                            // 144
    "STATION",                                                         // 145
    "RECORDING",                                                       // 146
    "CHANGE…",                                                         // 147
    "DEFAULT",                                                         // 148
    "Choose the recording folder",                                     // 149
    "Kavri — Help",                                                    // 150
    "KEYBOARD",                                                        // 151
    "MOUSE",                                                           // 152
    "USAGE",                                                           // 153
    "SPACE — play / pause",                                            // 154
    "ENTER — play selection (pause if it is the current track)",       // 155
    "↑ / ↓ — volume",                                                  // 156
    "← / → — position ± 10 s",                                         // 157
    "PAGE UP / PAGE DOWN — previous / next row",                       // 158
    "HOME / END — first / last row",                                   // 159
    "DELETE — remove selected row",                                    // 160
    "CTRL + ↑ / ↓ — move selected row",                                // 161
    "L — add files",                                                   // 162
    "F2 — this help",                                                  // 163
    "Duveza: F1 fullscreen · F3/F4 ± 10 s · F5 play/pause · F6 stop · F7/F8 prev/next track · ESC "
    "menu",                                                                               // 164
    "Click — select row",                                                                 // 165
    "Double-click — play row",                                                            // 166
    "Right double-click — remove row",                                                    // 167
    "Drag a row — reorder playlist (the scrollbar follows the cursor)",                   // 168
    "Dot — station status (green = OK, red = dead stream)",                               // 169
    "TOP — sort playlist by listening time",                                              // 170
    "ADD — add MP3 / OGG / FLAC / AAC files (or drop them in the playlist)",              // 171
    "WEBRADIO — stations (search, favorites, buffer, live playback)",                     // 172
    "LIBRARY — browse the media library, gain scan (EBU R128)",                           // 173
    "HISTORY — recently played tracks",                                                   // 174
    "SETUP — language, font, history threshold, EQ, output, VBAN…",                       // 175
    "REC — record the current stream (_partial_ file if cut, _error_ if stream dead)",    // 176
    "Every floating window can be moved and resized freely; its position is remembered",  // 177
}};

// The program's own French texts shown to the user and their English forms. "{}" stands for a
// part taken over unchanged (a number, a name or a further text).
struct OwnText {
    // Both members are views and own no characters. The rows of `kOwnTexts` point at string
    // literals, which live as long as the program; a row built from a temporary string would be
    // left dangling. `fr` is the pattern to look for and `en` its replacement, each with at most
    // one "{}", since only the first one in either is treated as a hole.
    std::string_view fr, en;
};
// The French side must equal the produced message byte for byte, including accents, capitals and
// the space before a colon; a message reworded elsewhere but not here simply stays French. Rows
// are applied from top to bottom on the same text. At present no French phrase is contained in
// another, so their order is free, but a longer phrase that contains a shorter one would have to
// stand above it. The second row ends in ": " and has no hole: whatever follows that prefix in the
// message is outside the match and is kept anyway.
constexpr OwnText kOwnTexts[] = {
    {"zenity introuvable : installez le paquet zenity pour choisir des fichiers",
     "zenity not found: install the zenity package to choose files"},
    {"sélecteur de fichiers : lancement impossible : ", "file picker: cannot start: "},
    {"le sélecteur de fichiers a échoué (code {})", "the file picker failed (code {})"},
    {"sélecteur de dossier : fil impossible", "folder picker: no thread could be started"},
    {"réponse trop volumineuse (plus de {} o)", "answer too large (over {} bytes)"},
    {"réponse illisible", "unreadable answer"},
    {"JSON invalide", "invalid JSON"},
    {"nom d'hôte introuvable", "host name not found"},
    {"serveur mandataire introuvable", "proxy not found"},
    {"connexion impossible", "cannot connect"},
    {"délai dépassé", "timed out"},
    {"échec de la négociation TLS", "TLS handshake failed"},
    {"certificat du serveur refusé", "server certificate refused"},
    {"réponse vide du serveur", "empty answer from the server"},
    {"réception interrompue", "receiving failed"},
    {"envoi interrompu", "sending failed"},
    {"trop de redirections", "too many redirects"},
};

// Replaces each occurrence of the pattern `fr` in `text` by `en`, the part that "{}" stands
// for kept as it is.
void replace_own(std::string& text, std::string_view fr, std::string_view en) {
    // `npos` here marks a pattern without a hole and steers the branches below. The pattern has to
    // begin with some fixed text: an entirely empty one would be found at every position, so the
    // loop would never end. Each row of `kOwnTexts` meets this.
    const size_t hole = fr.find("{}");
    // The fixed text before the hole. Without a hole, `substr(0, npos)` yields the whole pattern,
    // so the same search in the loop serves both kinds of row. For "réponse trop volumineuse (plus
    // de {} o)" the head is "réponse trop volumineuse (plus de ", with its closing space.
    const std::string_view head = fr.substr(0, hole);
    // The fixed text after the hole, where + 2 steps over the two characters of "{}". The test for
    // `npos` is needed because `npos + 2` wraps round to 1, which would make the tail the pattern
    // without its first byte. A hole at the very end of the pattern is fine: `substr` accepts a
    // start equal to the length and gives an empty tail.
    const std::string_view tail = hole == std::string_view::npos ? "" : fr.substr(hole + 2);
    // Looked up separately because the hole may stand at another place in the English phrase. It
    // may also be absent there, in which case the captured part is dropped from the result.
    const size_t en_hole = en.find("{}");
    // Where the next search begins. Everything before this position is settled for the current row
    // and is not looked at again.
    size_t from = 0;
    // Searches by bytes and anywhere in the text, not just at its start, so a phrase set inside a
    // longer message is found and the words around it stay. For example "x : délai dépassé"
    // becomes "x : timed out". Empty text, or text without the phrase, ends the loop at once and
    // is left as it was.
    while ((from = text.find(head, from)) != std::string::npos) {
        // One past the last byte of the match. At first it covers the head alone, which is already
        // the full match for a pattern without a hole; the branch below moves it on past the hole
        // and the tail.
        size_t end = from + head.size();
        // Stays empty for a pattern without a hole. If only the English phrase had a "{}", the
        // hole would therefore vanish from the output instead of being shown to the user.
        std::string part;
        // Works out what the hole stands for. With "le sélecteur de fichiers a échoué (code 3)"
        // the head ends after "(code ", the tail is ")", and so the part becomes "3".
        if (hole != std::string_view::npos) {
            // The hole ends at the nearest tail, looked for only after the head so that the two
            // cannot overlap. A part that itself contains the tail is therefore cut at its first
            // occurrence: with the tail ")", a part like "a (b) c" would end after "a (b". An
            // empty tail needs its own case, because `find` with an empty string would return
            // `end` at once and capture nothing; the hole then takes the rest of the text instead.
            const size_t t = tail.empty() ? text.size() : text.find(tail, end);
            // A head with no tail behind it is not a match, and the text from there on is left
            // alone. Leaving the loop, not just this match, loses nothing: the search ran to the
            // end of the text, so a later head could not find a tail either.
            if (t == std::string::npos) break;
            // Since the tail was searched from `end`, `t - end` cannot be negative. It is 0 when
            // head and tail touch, which gives an empty part and still counts as a match. In
            // "réponse trop volumineuse (plus de 4096 o)" the tail is " o)" with its leading
            // space, so the part is "4096" without a trailing blank.
            part = text.substr(end, t - end);
            // Takes the tail into the match, so that the replacement removes it. Otherwise the
            // French tail would remain behind the English one, as in "(over 4096 bytes) o)".
            end = t + tail.size();
        }
        // Starts with the English text up to its hole, or with the whole phrase if it has none,
        // again because `substr` accepts `npos` as a length.
        std::string out(en.substr(0, en_hole));
        // Adds the captured part unchanged and then the English text after the hole. With the part
        // "4096", "answer too large (over " grows to "answer too large (over 4096 bytes)". The
        // check also keeps `en_hole + 2` from wrapping when there is no hole.
        if (en_hole != std::string_view::npos) out.append(part).append(en.substr(en_hole + 2));
        // Swaps the entire match, from the head through the tail, in the caller's string. The
        // lengths may differ, so `end` is stale after this and must be worked out afresh for the
        // next match.
        text.replace(from, end - from, out);
        // Goes on behind the inserted text, not behind the old match, because the string may have
        // shrunk or grown. For "connexion impossible" at position 0, 20 bytes are replaced by the
        // 14 of "cannot connect" and the search resumes at 14. Skipping the output also guarantees
        // progress if an English phrase ever contained its own French pattern. It does mean that
        // the same phrase nested inside a captured part is not translated by this row.
        from += out.size();
    }
}

}  // namespace

// Translates a finished message by recognising known phrases in it, so the code that composes
// messages can go on working in French alone. A message may hold several known phrases and each is
// translated where it stands, while names, numbers and unknown wording pass through. A text that
// matches no row comes back unchanged, with no sign to the caller that it is still French.
std::string own_text(uint8_t lang, std::string_view text) {
    // A copy of its own is needed for two reasons: `replace_own` edits in place, and the view
    // passed in may point at constant or borrowed characters. The returned string therefore does
    // not depend on how long the argument lives.
    std::string out(text);
    // French is the source language, so there is nothing to translate for it. The test has to
    // agree with the one in `tr`; if only one of them learned a further code, labels and messages
    // would appear in different languages.
    if (lang != 1) return out;
    // Every row runs over the whole result so far, without stopping at the first hit, because one
    // message can combine several phrases. That also covers a known phrase captured in another
    // row's hole: a row above has already translated it, and a row below still finds it, since the
    // hole's content is carried over as it is. The cost is at least one search of the text per
    // row, which suits short messages better than bulk text.
    for (const OwnText& t : kOwnTexts)
        replace_own(out, t.fr, t.en);
    return out;
}

// Returns a reference to one of the two constant tables, so nothing is copied and the reference
// stays valid for as long as the program runs. A caller that keeps it goes on reading the old
// language after a switch and has to call again with the new code.
const UiTexts& tr(uint8_t lang) {
    // An unknown code such as 0, 2 or 255 falls back to French, so there is no failure for the
    // caller to handle. A third language would need a further table in the same order, a case
    // here, and its own phrases in `own_text`, which would otherwise return its messages in
    // French.
    return lang == 1 ? kEnglish : kFrench;
}

}  // namespace ui
