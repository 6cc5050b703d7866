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
</context>
</TS>
