// Texts of the Settings page's AutoRecover section (ui/pages/settings_autorecover.js).
import { registerTexts } from '../i18n.js';

registerTexts({
  ko: {
    'autorecover.title': 'Adobe 자동복구본 보관',
    'autorecover.lead': 'Adobe 앱이 작업 중에 남기는 자동복구 파일도 버전으로 보관해요. 앱이 갑자기 꺼져도 마지막 작업을 되찾을 수 있어요.',
    'autorecover.enabled': '자동복구본 보관',
    'autorecover.enabledHint': '켜 두면 아래 폴더에 새 자동복구 파일이 생길 때마다 버전으로 남겨요.',
    'autorecover.on': '지금 자동복구본을 보관하고 있어요.',
    'autorecover.off': '지금은 자동복구본을 보관하지 않아요.',
    'autorecover.folders': '지켜보는 폴더',
    'autorecover.foldersHint': 'KELVO가 찾은 Adobe의 자동복구 폴더예요.',
    'autorecover.none': '아직 찾은 자동복구 폴더가 없어요. 이 컴퓨터에 Adobe 앱이 설치되어 있지 않거나, 아직 자동복구 파일을 남긴 적이 없어요.',
    'autorecover.custom': '직접 추가한 폴더 {n}개도 함께 지켜봐요.',
    'autorecover.custom.one': '직접 추가한 폴더 1개도 함께 지켜봐요.',
    'autorecover.add': '폴더 추가…',
    'autorecover.addNone': '이 컴퓨터에서는 폴더를 고르는 창을 열 수 없어요. 위에 보이는 Adobe의 자동복구 폴더는 그대로 지켜봐요.',
    'autorecover.added': '폴더를 추가했어요.',
    'autorecover.loadError': '자동복구본 설정을 불러오지 못했어요.',
  },
  en: {
    'autorecover.title': 'Adobe AutoRecover copies',
    'autorecover.lead': 'KELVO also keeps the AutoRecover files Adobe apps leave while you work, so your last work can be found even when an app quits suddenly.',
    'autorecover.enabled': 'Keep AutoRecover copies',
    'autorecover.enabledHint': 'When this is on, every new AutoRecover file in the folders below is kept as a version.',
    'autorecover.on': 'AutoRecover copies are being kept.',
    'autorecover.off': 'AutoRecover copies are not kept right now.',
    'autorecover.folders': 'Folders watched',
    'autorecover.foldersHint': 'The Adobe AutoRecover folders KELVO found.',
    'autorecover.none': 'No AutoRecover folder has been found yet. Adobe apps are not installed on this computer, or they have not left an AutoRecover file yet.',
    'autorecover.custom': 'The {n} folders you added are watched too.',
    'autorecover.custom.one': 'The folder you added is watched too.',
    'autorecover.add': 'Add a folder…',
    'autorecover.addNone': 'A window for choosing a folder cannot be opened on this computer. The Adobe AutoRecover folders above are still watched.',
    'autorecover.added': 'The folder was added.',
    'autorecover.loadError': 'The AutoRecover settings could not be loaded.',
  },
});
