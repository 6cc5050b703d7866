<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="en">
<context>
    <name>msk74</name>
    <message>
        <source>MSK-74 zone %1</source>
        <translation>МСК-74, зона %1</translation>
    </message>
    <message>
        <source>not all of one zone</source>
        <translation>не все в одной зоне</translation>
    </message>
    <message>
        <source>Mark converted layers as MSK-74</source>
        <translation>Отметить пересчитанные слои как МСК-74</translation>
    </message>
    <message>
        <source>These layers hold MSK-74 numbers the tool wrote and are not marked yet. Marking sets each layer's CRS to the zone's and writes its numbers as plain MSK-74 coordinates into its data source.</source>
        <translation>В этих слоях — координаты МСК-74, записанные программой, а сами слои ещё не отмечены. Отметка задаёт каждому слою систему координат зоны и записывает его координаты в источник данных как обычные координаты МСК-74.</translation>
    </message>
    <message>
        <source>Layer</source>
        <translation>Слой</translation>
    </message>
    <message>
        <source>Its numbers are of</source>
        <translation>Его координаты — в зоне</translation>
    </message>
    <message>
        <source>Mark it as:</source>
        <translation>Отметить его как:</translation>
    </message>
    <message>
        <source>Mark these %1 layers as:</source>
        <translation>Отметить эти слои (%1) как:</translation>
    </message>
    <message>
        <source>A layer whose numbers are of another zone is not marked; QGIS says why for each layer.</source>
        <translation>Слой с координатами другой зоны не отмечается; QGIS сообщит причину для каждого слоя.</translation>
    </message>
    <message>
        <source>Mark</source>
        <translation>Отметить</translation>
    </message>
    <message>
        <source>Converts SK-42 Gauss–Krüger layers into the local system MSK-74 (zones 1, 2, 3) with the legacy series, bit for bit as the msk74 tool and msk74-convert do: the Processing algorithm "SK-42 → MSK-74" (also in place, with undo), the msk74 tool attached to this QGIS in one click, and the marking of converted layers as MSK-74.</source>
        <translation>Пересчитывает слои СК-42 (Гаусс–Крюгер) в местную систему МСК-74 (зоны 1, 2, 3) по прежним рядам, бит в бит как программа msk74 и msk74-convert: алгоритм обработки «СК-42 → МСК-74» (и на месте, с отменой), программа msk74, подключённая к этому QGIS одним щелчком, и отметка пересчитанных слоёв как МСК-74.</translation>
    </message>
    <message>
        <source>Open msk74</source>
        <translation>Открыть msk74</translation>
    </message>
    <message>
        <source>Open the msk74 tool attached to this QGIS</source>
        <translation>Открыть программу msk74, подключённую к этому QGIS</translation>
    </message>
    <message>
        <source>Mark converted layers as MSK-74 zone…</source>
        <translation>Отметить пересчитанные слои как зону МСК-74…</translation>
    </message>
    <message>
        <source>msk74</source>
        <translation>msk74</translation>
    </message>
    <message>
        <source>This QGIS does not serve its project to msk74 (%1), so the tool cannot attach to it.</source>
        <translation>Этот QGIS не предоставляет свой проект программе msk74 (%1), поэтому программа не может к нему подключиться.</translation>
    </message>
    <message>
        <source>The msk74 tool was found neither beside the plugin nor on PATH.</source>
        <translation>Программа msk74 не найдена ни рядом с модулем, ни в PATH.</translation>
    </message>
    <message>
        <source>%1 could not be started.</source>
        <translation>Не удалось запустить %1.</translation>
    </message>
    <message>
        <source>MSK-74</source>
        <translation>МСК-74</translation>
    </message>
    <message>
        <source>No layer was converted since it was last marked.</source>
        <translation>С последней отметки ни один слой не пересчитывался.</translation>
    </message>
    <message>
        <source>%1: marked as MSK-74 zone %2</source>
        <translation>%1: отмечен как МСК-74, зона %2</translation>
    </message>
    <message>
        <source>%1 of %2 layers marked as MSK-74 zone %3; %4 refused</source>
        <translation>Отмечено как МСК-74, зона %3: %1 из %2 слоёв; отказано: %4</translation>
    </message>
    <message>
        <source>SK-42 → MSK-74</source>
        <translation>СК-42 → МСК-74</translation>
    </message>
    <message>
        <source>Converts a layer in SK-42 Gauss–Krüger into MSK-74 zone 1, 2 or 3 with the msk74 tool's own series, bit for bit as msk74-convert. The output is in the zone's MSK-74 CRS; Z and attributes are kept.

Axial meridian: leave empty to take the layer CRS's; a value given must be the CRS's.

A feature that cannot be converted (curves, M values, empty geometries, collections, coordinates outside the series' domain) fails the run with its id, and nothing is written.

Edit in place: the layer keeps its SK-42 CRS and holds MSK-74 numbers, as after the tool's run; QGIS's undo takes them back. Save, then mark the layer as MSK-74 (Plugins → MSK-74).</source>
        <translation>Пересчитывает слой в СК-42 (Гаусс–Крюгер) в МСК-74, зона 1, 2 или 3, по собственным рядам программы msk74, бит в бит как msk74-convert. Результат — в системе координат МСК-74 этой зоны; Z и атрибуты сохраняются.

Осевой меридиан: оставьте пустым, чтобы взять меридиан системы координат слоя; заданное значение должно с ним совпадать.

Объект, который нельзя пересчитать (кривые, значения M, пустые геометрии, коллекции, координаты вне области рядов), прерывает выполнение с указанием его номера, и ничего не записывается.

Правка на месте: слой сохраняет систему координат СК-42 и содержит координаты МСК-74, как после работы программы; отмена QGIS возвращает прежние. Сохраните слой, затем отметьте его как МСК-74 (Модули → МСК-74).</translation>
    </message>
    <message>
        <source>MSK-74 zone</source>
        <translation>Зона МСК-74</translation>
    </message>
    <message>
        <source>Axial meridian of the SK-42 data (degrees; empty: the layer CRS's)</source>
        <translation>Осевой меридиан данных СК-42 (в градусах; пусто — меридиан системы координат слоя)</translation>
    </message>
    <message>
        <source>ZONE %1: the zones are %2</source>
        <translation>ZONE %1: зоны — %2</translation>
    </message>
    <message>
        <source>Layer '%1': %2</source>
        <translation>Слой «%1»: %2</translation>
    </message>
    <message>
        <source>Cancelled; nothing was written</source>
        <translation>Отменено; ничего не записано</translation>
    </message>
    <message>
        <source>Checking every vertex</source>
        <translation>Проверка всех вершин</translation>
    </message>
    <message>
        <source>Writing</source>
        <translation>Запись</translation>
    </message>
    <message>
        <source>Cancelled while writing; nothing was written</source>
        <translation>Отменено во время записи; ничего не записано</translation>
    </message>
    <message>
        <source>The converted features take more than %1 MB: each is read and converted again to be written</source>
        <translation>Пересчитанные объекты занимают больше %1 МБ: каждый читается и пересчитывается заново для записи</translation>
    </message>
    <message>
        <source>Layer '%1', feature %2: %3 (nothing was written)</source>
        <translation>Слой «%1», объект %2: %3 (ничего не записано)</translation>
    </message>
    <message>
        <source>a geometry GDAL cannot read</source>
        <translation>геометрия, которую GDAL не может прочитать</translation>
    </message>
    <message>
        <source>MSK-74: the msk74 tool's conversion from SK-42</source>
        <translation>МСК-74: пересчёт из СК-42 программы msk74</translation>
    </message>
</context>
</TS>
