#!/bin/sh
# Makes the six help pages (resources/help/page1.jpg .. page6.jpg, 641x553) around pictures of the
# main window. The window is taken from, in this order: a screenshot made now of the program given
# as the argument, started under Xvfb; resources/screenshots/main-window.png; a drawn outline.
# Usage: scripts/make-help-pictures.sh [KORVEX_EXECUTABLE]
# Needs ImageMagick (convert, import) and the DejaVu fonts; Xvfb and xdotool with an argument.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/resources/help"
# The texts of pages 2 to 6, title first; the program gives them to screen readers as well.
texts="$root/resources/help"
shot="$root/resources/screenshots/main-window.png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

font=DejaVu-Sans
bold=DejaVu-Sans-Bold
paper='#fffbf0'
ink='#202020'
accent='#8b0000'

# shoot KORVEX FILE: the program's main window, fresh from its start under its own Xvfb.
shoot() {
    mkdir -p "$work/config" "$work/run"
    chmod 700 "$work/run"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
    xvfb=$!
    (
        tries=0
        until [ -s "$work/display" ]; do tries=$((tries + 1)); [ $tries -lt 100 ] || exit 1; sleep 0.1; done
        export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
        "$1" >/dev/null 2>&1 &
        app=$!
        tries=0
        until window=$(xdotool search --onlyvisible --name '^Korvex\. ' 2>/dev/null | head -n 1) && [ -n "$window" ]; do
            tries=$((tries + 1)); [ $tries -lt 100 ] || { kill $app; exit 1; }; sleep 0.1
        done
        # Let the first paint land before taking the picture.
        tries=0
        until import -window "$window" "$2" 2>/dev/null && [ "$(convert "$2" -format '%[fx:standard_deviation>0.01]' info:)" = 1 ]; do
            tries=$((tries + 1)); [ $tries -lt 50 ] || break; sleep 0.1
        done
        kill $app
    )
    kill $xvfb
}

if [ $# -ge 1 ]; then
    shoot "$1" "$work/shot.png"
    shot="$work/shot.png"
fi

# The main window's client area, 561x441, as the sections are laid out in it.
if [ -f "$shot" ]; then
    # A screenshot may carry the menu bar above the client area: keep the bottom 441 rows.
    height=$(identify -format '%h' "$shot")
    top=$((height > 441 ? height - 441 : 0))
    convert "$shot" -crop "561x441+0+$top" +repage "$work/window.png"
else
    convert -size 561x441 gradient:'#eaf3ff-#b9d4f5' \
        -fill none -stroke '#7090c0' \
        -draw 'rectangle 4,2 350,92' -draw 'rectangle 4,98 350,206' \
        -draw 'rectangle 4,212 350,326' -draw 'rectangle 4,332 556,436' \
        -stroke none -fill '#003080' -font "$bold" -pointsize 13 \
        -annotate +112+14 'Узнать ник или ID' -annotate +112+110 'Перейти на стену' \
        -annotate +112+230 'Посмотреть график' -annotate +56+350 'Посмотреть что делает пользователь' \
        -fill white -stroke '#808080' \
        -draw 'rectangle 16,48 137,69' -draw 'rectangle 208,48 329,69' \
        -draw 'rectangle 112,136 233,157' -draw 'rectangle 112,176 233,197' \
        -draw 'rectangle 112,248 233,269' -draw 'rectangle 112,288 233,309' \
        -draw 'rectangle 112,376 233,397' -draw 'rectangle 112,408 545,429' \
        -fill '#e0e0e0' \
        -draw 'rectangle 160,32 185,57' -draw 'rectangle 160,64 185,89' \
        -draw 'rectangle 256,136 331,161' -draw 'rectangle 256,176 331,201' \
        -draw 'rectangle 256,248 331,273' -draw 'rectangle 256,288 331,313' \
        -draw 'rectangle 256,368 331,393' \
        "$work/window.png"
fi

# section NAME GEOMETRY: a part of the window (WxH+X+Y in client pixels).
section() {
    convert "$work/window.png" -crop "$2" +repage -bordercolor '#7090c0' -border 1 "$work/$1.png"
}
section lookup 345x96+0+0
section wall 345x112+0+96
section graph 345x118+0+210
section status 561x111+0+330

# text FILE WIDTH POINTS FONT TEXT: a wrapped block of text on transparent ground.
text() {
    convert -background none -fill "$ink" -font "$4" -pointsize "$3" -size "${2}x" caption:"$5" "$1"
}

# page N TITLE SECTION STEPS: one section with its numbered steps below.
page() {
    text "$work/title$1.png" 600 17 "$bold" "$2"
    text "$work/steps$1.png" 600 12 "$font" "$4"
    convert -size 641x553 "xc:$paper" \
        "$work/title$1.png" -geometry +20+14 -composite \
        \( "$work/$3.png" -resize '600x200>' \) -geometry +20+48 -composite \
        "$work/steps$1.png" -geometry +20+"$(($(identify -format '%h' "$work/$3.png") > 200 ? 262 : $(identify -format '%h' "$work/$3.png") + 62))" -composite \
        -fill none -stroke "$accent" -draw 'rectangle 0,0 640,552' \
        -quality 90 "$out/page$1.jpg"
}

# textpage N TITLE STEPS: a page of text alone, for a window other than the main one. Each line is
# wrapped on its own and the lines stacked: ImageMagick refuses a caption of a few kilobytes.
textpage() {
    number=$1
    text "$work/title$number.png" 600 17 "$bold" "$2"
    printf '%s\n' "$3" >"$work/lines$number"
    lines=
    n=0
    while IFS= read -r line; do
        n=$((n + 1))
        if [ -n "$line" ]; then
            text "$work/line$number-$n.png" 600 12 "$font" "$line"
        else
            convert -size 600x8 xc:none "$work/line$number-$n.png"
        fi
        lines="$lines $work/line$number-$n.png"
    done <"$work/lines$number"
    # shellcheck disable=SC2086 # the names hold no blanks: they are made here
    convert -background none $lines -append "$work/steps$number.png"
    convert -size 641x553 "xc:$paper" \
        "$work/title$number.png" -geometry +20+14 -composite \
        "$work/steps$number.png" -geometry +20+48 -composite \
        -fill none -stroke "$accent" -draw 'rectangle 0,0 640,552' \
        -quality 90 "$out/page$number.jpg"
}

# Page 1: the whole window, arrows from each section to the page about it.
text "$work/title1.png" 600 17 "$bold" 'Справка: как пользоваться программой'
text "$work/intro1.png" 600 12 "$font" \
'Главное окно состоит из разделов. Выберите раздел в столбце слева или щёлкните по заголовку раздела в главном окне, чтобы открыть его страницу справки.'
convert "$work/window.png" -resize 400x "$work/small.png"
text "$work/p2.png" 175 12 "$bold" 'Узнать ник или ID\nстраница 2'
text "$work/p3.png" 175 12 "$bold" 'Перейти на стену\nстраница 3'
text "$work/p4.png" 175 12 "$bold" 'График\nстраница 4'
text "$work/p5.png" 175 12 "$bold" 'Что делает\nпользователь\nстраница 5'
text "$work/outro1.png" 600 12 "$font" \
'Справа в главном окне: «Биржа Cr» показывает график биржи кредитов, «Кто on-line» открывает список пользователей на сайте, кнопки автозапуска добавляют программу в автозапуск или убирают её оттуда. F1 открывает эту страницу, F2 — окно «О программе».'
# The window is shown at 400/561 of its size from 20,80: section middles at y 80 + 0.713 * (48, 152, 268, 385).
convert -size 641x553 "xc:$paper" \
    "$work/title1.png" -geometry +20+14 -composite \
    "$work/intro1.png" -geometry +20+42 -composite \
    "$work/small.png" -geometry +20+80 -composite \
    -stroke "$accent" -strokewidth 2 -fill "$accent" \
    -draw 'line 200,114 440,114' -draw 'polygon 440,108 452,114 440,120' \
    -draw 'line 200,188 440,188' -draw 'polygon 440,182 452,188 440,194' \
    -draw 'line 200,271 440,271' -draw 'polygon 440,265 452,271 440,277' \
    -draw 'line 200,354 440,354' -draw 'polygon 440,348 452,354 440,360' \
    -stroke none \
    "$work/p2.png" -geometry +456+106 -composite \
    "$work/p3.png" -geometry +456+180 -composite \
    "$work/p4.png" -geometry +456+263 -composite \
    "$work/p5.png" -geometry +456+346 -composite \
    "$work/outro1.png" -geometry +20+410 -composite \
    -fill none -stroke "$accent" -draw 'rectangle 0,0 640,552' \
    -quality 90 "$out/page1.jpg"

page 2 "$(head -n 1 "$texts/page2.txt")" lookup "$(tail -n +2 "$texts/page2.txt")"

page 3 "$(head -n 1 "$texts/page3.txt")" wall "$(tail -n +2 "$texts/page3.txt")"

page 4 "$(head -n 1 "$texts/page4.txt")" graph "$(tail -n +2 "$texts/page4.txt")"

page 5 "$(head -n 1 "$texts/page5.txt")" status "$(tail -n +2 "$texts/page5.txt")"

textpage 6 "$(head -n 1 "$texts/page6.txt")" "$(tail -n +2 "$texts/page6.txt")"

echo "help pictures written to resources/help/"
