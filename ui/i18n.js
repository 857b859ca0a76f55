// Interface texts in Korean (the default) and English. The language is the core's
// stored uiLocale: "en" for English, anything else Korean. The page also keeps the
// last known choice in localStorage so that it can start in the right language.

const STORAGE_KEY = 'kelvo.uiLocale';

// Whether saves in protected folders are recorded as versions yet. Texts that promise
// it have a ".capture" variant, chosen by stageText(); everything else says only what
// the program does now. Recording saves switches this on, and nothing else.
export const CAPTURE_RECORDS_SAVES = false;

const ko = {
  'app.name': 'KELVO',
  'app.tagline': '파일 버전 기록',
  'common.loading': '불러오는 중…',
  'common.saving': '저장 중…',
  'common.saved': '저장했어요',
  'common.save': '저장',
  'common.cancel': '취소',
  'common.retry': '다시 시도',
  'common.errorCode': '오류 코드',
  'common.none': '—',

  'conn.title': 'KELVO 앱에 연결되지 않았어요',
  'conn.body': '이 화면은 KELVO 앱 안에서 열어야 동작해요. 앱을 다시 시작하거나 잠시 후 다시 시도해 주세요.',
  'conn.badge': '연결 안 됨',
  'conn.connected': '연결됨',
  'boot.failed': '시작 정보를 불러오지 못했어요',

  'firstRun.step': '{step} / {total}단계',
  'firstRun.lang.title': '언어를 선택하세요',
  'firstRun.lang.subtitle': 'Choose your language',
  'firstRun.lang.hint': '나중에 설정에서 언제든 바꿀 수 있어요.',
  'firstRun.lang.ko': '한국어',
  'firstRun.lang.koSub': 'Korean',
  'firstRun.lang.en': 'English',
  'firstRun.lang.enSub': '영어',
  'firstRun.lang.error': '언어를 저장하지 못했어요',
  'firstRun.welcome.title': 'KELVO에 오신 것을 환영해요',
  'firstRun.welcome.lead': 'KELVO는 보호할 폴더를 정해 두고 그 파일들의 버전 기록을 이 컴퓨터에 모으는 앱이에요. 지금 버전에서는 보호할 폴더를 추가하고 관리할 수 있어요. 저장할 때마다 버전을 남기는 기능은 아직 켜져 있지 않아요.',
  'firstRun.welcome.lead.capture': 'KELVO는 작업 파일을 저장할 때마다 버전을 자동으로 남겨서, 언제든 이전 상태로 되돌릴 수 있게 해 줘요.',
  'firstRun.welcome.point1': '모든 기록은 이 컴퓨터에 보관돼요.',
  'firstRun.welcome.point2': '보호할 폴더를 추가하면 KELVO가 목록에 기억하고 폴더 안의 파일을 보여 줘요.',
  'firstRun.welcome.point2.capture': '보호할 폴더를 추가하면 바로 기록이 시작돼요.',
  'firstRun.welcome.point3': '보관 기간과 저장 방식은 설정에서 바꿀 수 있어요.',
  'firstRun.welcome.launch': '컴퓨터에 로그인하면 KELVO 자동 실행',
  'firstRun.welcome.launchHint': '로그인하면 KELVO가 백그라운드에서 시작돼요.',
  'firstRun.welcome.launchHint.capture': '백그라운드에서 조용히 파일을 지켜요.',
  'firstRun.welcome.back': '이전',
  'firstRun.welcome.start': '시작하기',
  'firstRun.welcome.error': '설정을 마치지 못했어요',

  'nav.label': '주 메뉴',
  'nav.history': '기록',
  'nav.protection': '보호',
  'nav.activity': '활동',
  'nav.settings': '설정',

  'history.title': '작업 기록',
  'history.subtitle': '파일마다 저장된 버전을 살펴보고 이전 상태로 되돌릴 수 있어요.',
  'history.empty.title': '아직 기록된 버전이 없어요',
  'history.empty.body': '보호할 폴더를 추가해 두세요. 지금 버전은 저장을 아직 버전으로 기록하지 않아요. 기록이 켜지면 그 폴더의 버전이 이곳에 나타나요.',
  'history.empty.body.capture': '보호 중인 폴더에서 파일을 저장하면 이곳에 버전이 차곡차곡 쌓여요.',
  'history.empty.action': '보호할 폴더 추가하기',
  'history.protected.title': '보호 중인 폴더',
  'history.protected.body': '아래 폴더를 보호하고 있어요. 지금 버전은 저장을 아직 버전으로 기록하지 않아요. 기록이 켜지면 이 폴더들에서 파일을 저장할 때마다 버전이 이곳에 나타나요.',
  'history.protected.body.capture': '아래 폴더에서 파일을 저장하면 그 버전이 이곳에 나타나요.',
  'history.protected.manage': '보호 폴더 관리',
  'history.loadError': '보호 중인 폴더를 불러오지 못했어요',

  'protection.title': '보호',
  'protection.subtitle': 'KELVO가 지켜보는 폴더와 드라이브예요.',
  'protection.empty.title': '아직 보호 중인 폴더가 없어요',
  'protection.empty.body': '보호할 로컬 폴더를 추가하세요. KELVO가 목록에 기억하고 폴더 안의 파일을 보여 줘요. 저장을 버전으로 기록하는 기능은 아직 켜져 있지 않아요.',
  'protection.empty.body.capture': '로컬 폴더나 WebDAV 드라이브를 추가하면, 저장할 때마다 버전이 자동으로 기록돼요.',
  'protection.refresh': '새로고침',
  'protection.addLocal': '로컬 폴더 추가',
  'protection.add.dialogTitle': '보호할 폴더를 선택하세요',
  'protection.added': '‘{name}’ 폴더를 추가했어요',
  'protection.addError': '폴더를 추가하지 못했어요',
  'protection.already': '‘{name}’ 폴더는 이미 보호하고 있어요',
  'protection.addedNotMounted': '‘{name}’ 폴더를 추가했지만 연결하지 못했어요',
  'protection.loadError': '드라이브 목록을 불러오지 못했어요',
  'protection.count': '{n}개 드라이브',
  'protection.type.local': '로컬 폴더',
  'protection.type.webdav': 'WebDAV',
  'protection.status.online': '연결됨',
  'protection.status.offline': '오프라인',
  'protection.status.syncing': '동기화 중',
  'protection.status.error': '오류',
  'protection.status.unmounted': '연결 안 됨',
  'protection.mount': '연결',
  'protection.unmount': '연결 해제',
  'protection.mounted': '‘{name}’을(를) 연결했어요',
  'protection.unmounted': '‘{name}’의 연결을 해제했어요',
  'protection.mountError': '연결하지 못했어요',
  'protection.unmountError': '연결을 해제하지 못했어요',
  'protection.problem.missing': '폴더가 없어요. 옮겼거나 이름을 바꿨거나, 연결되지 않은 디스크에 있을 수 있어요.',
  'protection.problem.unreadable': 'KELVO가 이 폴더를 읽을 수 없어요. 폴더 권한을 확인해 주세요.',
  'protection.problem.notFolder': '이 경로는 폴더가 아니에요.',
  'protection.problem.other': '지금은 이 폴더를 읽을 수 없어요.',
  'protection.updatedAt': '{time} 변경',
  'protection.browse': '둘러보기',
  'protection.rename': '이름 바꾸기',
  'protection.rename.label': '새 이름',
  'protection.rename.empty': '이름을 입력해 주세요.',
  'protection.renamed': '이름을 바꿨어요',
  'protection.renameError': '이름을 바꾸지 못했어요',
  'protection.remove': '제거',
  'protection.remove.confirm': '‘{name}’을(를) 보호 목록에서 뺄까요? 폴더의 파일과 저장된 버전은 지워지지 않아요.',
  'protection.remove.yes': '제거하기',
  'protection.removed': '‘{name}’을(를) 목록에서 뺐어요',
  'protection.removeError': '드라이브를 제거하지 못했어요',
  'protection.dir.back': '← 드라이브 목록',
  'protection.dir.up': '상위 폴더',
  'protection.dir.location': '현재 위치',
  'protection.dir.folder': '폴더',
  'protection.dir.file': '파일',
  'protection.dir.count': '{n}개 항목',
  'protection.dir.empty': '이 폴더는 비어 있어요',
  'protection.dir.error': '폴더 내용을 불러오지 못했어요',
  'protection.dir.size': '크기',
  'protection.dir.modified': '{time} 수정',

  'activity.title': '활동',
  'activity.subtitle': 'KELVO가 최근에 한 일이에요. 최근 100개까지 보여 줘요.',
  'activity.refresh': '새로고침',
  'activity.clear': '기록 지우기',
  'activity.clearConfirm': '활동 기록을 모두 지울까요? 지운 기록은 되돌릴 수 없어요.',
  'activity.clearYes': '모두 지우기',
  'activity.col.time': '시간',
  'activity.col.what': '내용',
  'activity.count': '{n}개 항목',
  'activity.count.one': '1개 항목',
  'activity.empty.title': '아직 활동 기록이 없어요',
  'activity.empty.body': '드라이브를 추가하거나 버전이 저장되면 이곳에 기록돼요.',
  'activity.loadError': '활동 기록을 불러오지 못했어요',
  'activity.clearError': '활동 기록을 지우지 못했어요',
  'activity.cleared': '활동 기록을 지웠어요',
  'activity.aDrive': '이름 없는 드라이브',
  'activity.say.drive.add': '‘{name}’을(를) 보호 목록에 추가했어요',
  'activity.say.drive.rename': '‘{from}’의 이름을 ‘{to}’(으)로 바꿨어요',
  'activity.say.drive.update': '‘{name}’의 설정을 바꿨어요',
  'activity.say.drive.remove': '‘{name}’을(를) 보호 목록에서 뺐어요',
  'activity.say.drive.mount': '‘{name}’을(를) 연결했어요',
  'activity.say.drive.unmount': '‘{name}’의 연결을 해제했어요',
  'activity.say.drive.status.online': '‘{name}’에 연결됐어요',
  'activity.say.drive.status.offline': '‘{name}’이(가) 오프라인이 됐어요',
  'activity.say.drive.status.syncing': '‘{name}’을(를) 동기화하고 있어요',
  'activity.say.drive.status.error': '‘{name}’에 문제가 있어요{why}',
  'activity.say.drive.test.ok': '‘{name}’ 연결 테스트에 성공했어요',
  'activity.say.drive.test.fail': '‘{name}’ 연결 테스트에 실패했어요{why}',
  'activity.say.withName': '{label}: ‘{name}’',
  'activity.say.unknown': 'KELVO가 작업을 기록했어요',
  'activity.why': ': {text}',
  'activity.reason.path_not_found': '폴더나 주소를 찾을 수 없어요',
  'activity.reason.permission_denied': '접근 권한이 없어요',
  'activity.reason.auth_failed': '로그인 정보가 맞지 않아요',
  'activity.reason.missing_password': '비밀번호가 저장되어 있지 않아요',
  'activity.reason.timeout': '응답이 없어요',
  'activity.reason.connection_failed': '연결할 수 없어요',

  'settings.title': '설정',
  'settings.subtitle': '바꾼 항목은 바로 저장돼요. 숫자와 글자 칸은 칸을 벗어나거나 Enter를 누르면 저장돼요.',
  'settings.loadError': '설정을 불러오지 못했어요',
  'settings.general': '일반',
  'settings.language': '언어',
  'settings.languageHint': '화면, 메뉴, 트레이에 쓰는 언어예요.',
  'settings.launchAtLogin': '로그인할 때 KELVO 실행',
  'settings.launchAtLoginHint': '로그인하면 KELVO가 백그라운드에서 시작돼요.',
  'settings.launchAtLoginHint.capture': '컴퓨터를 켜면 백그라운드에서 바로 파일을 지켜요.',
  'settings.retention': '버전 보관',
  'settings.maxVersions': '파일당 최대 버전 수',
  'settings.maxVersionsHint': '10 ~ 100000개. 0이면 개수 제한 없이 보관해요.',
  'settings.retentionHours': '로컬 보관 시간',
  'settings.retentionHoursHint': '1 ~ 720시간(30일)',
  'settings.unit.versions': '개',
  'settings.unit.hours': '시간',
  'settings.unit.mib': 'MiB',
  'settings.unit.ms': 'ms',
  'settings.unit.percent': '%',
  'settings.unit.everyN': '버전마다',
  'settings.delta': '델타 저장',
  'settings.deltaLead': '큰 파일은 바뀐 조각만 저장해서 공간을 아껴요.',
  'settings.delta.local': '로컬 기록을 델타로 저장',
  'settings.delta.remote': 'WebDAV 업로드를 델타로 저장',
  'settings.delta.minSize': '델타로 저장할 최소 파일 크기',
  'settings.delta.minSizeHint': '1 ~ 1024 MiB',
  'settings.delta.extensions': '대상 확장자',
  'settings.delta.extensionsHint': '쉼표로 구분해요. 비워 두면 모든 확장자가 대상이에요.',
  'settings.delta.fullEvery': '전체 스냅샷 주기',
  'settings.delta.fullEveryHint': '1 ~ 64버전마다 한 번은 전체 파일을 저장해요.',
  'settings.delta.mode': '청크 방식',
  'settings.delta.mode.auto': '자동',
  'settings.delta.mode.fastcdc_v1': '내용 기반 (FastCDC)',
  'settings.delta.mode.fixed_4m': '고정 크기 (4 MiB)',
  'settings.adaptive': '적응형 스냅샷',
  'settings.adaptiveLead': '너무 잦거나 거의 같은 저장은 버전으로 남기지 않고, 오래된 버전은 단계별로 줄여요. 숫자 칸을 0으로 두면 기본값을 써요.',
  'settings.adaptive.enabled': '적응형 스냅샷 사용',
  'settings.adaptive.preset': '프리셋',
  'settings.adaptive.preset.balanced': '균형',
  'settings.adaptive.preset.conservative': '보수적 (더 많이 기록)',
  'settings.adaptive.preset.aggressive_skip': '적극적으로 건너뛰기',
  'settings.adaptive.minIntervalMsLocal': '로컬 폴더: 버전 사이 최소 간격',
  'settings.adaptive.minIntervalMsLocalHint': '이전 버전 뒤 이 시간이 지나기 전의 저장은 버전으로 남기지 않아요. 최대 1시간.',
  'settings.adaptive.minIntervalMsWebdav': 'WebDAV 드라이브: 버전 사이 최소 간격',
  'settings.adaptive.minIntervalMsWebdavHint': 'WebDAV 드라이브의 파일에 대한 같은 규칙이에요. 최대 1시간.',
  'settings.adaptive.minSizeChangePercent': '버전으로 남길 최소 크기 변화',
  'settings.adaptive.minSizeChangePercentHint': '크기가 이 비율보다 적게 바뀐 저장은 건너뛰어요. 100%면 이 규칙을 끄는 거예요.',
  'settings.adaptive.duplicateFingerprintWindowMs': '같은 내용 저장을 건너뛰는 시간',
  'settings.adaptive.duplicateFingerprintWindowMsHint': '이 시간 안에 내용이 같은 파일을 다시 저장하면 새 버전을 만들지 않아요. 최대 5분.',
  'settings.adaptive.tieredGcEnabled': '오래된 버전을 단계별로 정리',
  'settings.adaptive.tier1WindowMs': '최근 버전으로 보는 기간',
  'settings.adaptive.tier1WindowMsHint': '이 기간 안의 버전은 아래 개수만큼 모두 남겨요. 최대 1일.',
  'settings.adaptive.tier1MaxVersions': '최근 기간에 남길 버전 수',
  'settings.adaptive.tier1MaxVersionsHint': '최근 기간 안에서 고정하지 않은 버전을 최대 몇 개까지 남길지예요. 최대 500개.',
  'settings.adaptive.tier2WindowMs': '그다음 기간',
  'settings.adaptive.tier2WindowMsHint': '최근 기간 뒤 이 기간까지의 버전은 아래 개수로 줄여요. 최대 7일.',
  'settings.adaptive.tier2MaxVersions': '그다음 기간에 남길 버전 수',
  'settings.adaptive.tier2MaxVersionsHint': '그다음 기간 안에서 고정하지 않은 버전을 최대 몇 개까지 남길지예요. 최대 500개.',
  'settings.ai': 'AI 버전 요약',
  'settings.ai.enabled': 'AI 버전 요약 사용',
  'settings.ai.hint': '새 버전에서 무엇이 바뀌었는지 짧게 요약해 줘요.',
  'settings.ai.usage': '이번 달 {used} / {limit}회 사용',
  'settings.status.saved': '저장했어요',
  'settings.status.adjusted': '저장했어요. 허용 범위에 맞게 조정된 값이 있어요.',
  'settings.status.error': '저장하지 못했어요',
  'settings.status.invalidNumber': '0 이상의 정수를 입력해 주세요. 저장하지 않았어요.',
  'settings.status.invalidDecimal': '숫자를 입력해 주세요 (예: 8 또는 2.5). 저장하지 않았어요.',
  'settings.status.tooLarge': '값이 너무 커요. 저장하지 않았어요.',
  'settings.builtIn': '0 = 기본값 ({value})',
  'settings.builtInNow': '기본값 {value} 사용 중',

  'duration.zero': '기본값 사용',
  'duration.ms': '{n}ms',
  'duration.s': '{n}초',
  'duration.min': '{n}분',
  'duration.h': '{n}시간',
  'duration.d': '{n}일',
  'duration.d.one': '1일',

  'kind.drive.add': '드라이브 추가',
  'kind.drive.update': '드라이브 변경',
  'kind.drive.remove': '드라이브 삭제',
  'kind.drive.mount': '드라이브 연결',
  'kind.drive.unmount': '드라이브 연결 해제',
  'kind.drive.status': '드라이브 상태',
  'kind.drive.test.ok': '연결 테스트 성공',
  'kind.drive.test.fail': '연결 테스트 실패',
  'kind.history.auto_saved': '버전 자동 저장',
  'kind.history.save_conflict': '저장 충돌',
  'kind.history.checkpoint': '체크포인트',
  'kind.history.restore': '버전 복구',
  'kind.history.version_delete': '버전 삭제',
  'kind.history.file_history_delete': '파일 기록 삭제',
  'kind.history.version_meta': '버전 메모·태그 변경',
  'kind.history.version_inject': '버전 추가',
  'kind.history.branch_create': '브랜치 만들기',
  'kind.history.branch_delete': '브랜치 삭제',
  'kind.history.branch_merge': '브랜치 병합',
  'kind.history.branch_switch': '브랜치 전환',
  'kind.history.branch_meta_update': '브랜치 정보 변경',
  'kind.history.file_history_link': '파일 기록 연결',
  'kind.history.semantic_merge_commit': '레이어 병합 기록',
  'kind.history.semantic_save_ops_commit': '레이어 저장 기록',
  'kind.history.semantic_merge_prepare': '레이어 병합 준비',
  'kind.history.semantic_merge_apply_reported': '레이어 병합 적용',
  'kind.history.region_merge': '영역 병합',
  'kind.os.open_history_version.ok': '버전 열기',
  'kind.delta.chunking_mode.auto_selected': '청크 방식 자동 선택',
  'kind.delta.local.write_failed': '델타 저장 실패',
  'kind.delta.local.gc_skipped_unreadable_manifest': '정리 건너뜀 (읽을 수 없는 목록)',
  'kind.delta.drive.commit': '드라이브 델타 저장',
  'kind.delta.drive.verify_failed': '드라이브 델타 검증 실패',
  'kind.cloud_history.sync': '클라우드 동기화',
  'kind.cloud_history.sync_failed': '클라우드 동기화 실패',
  'kind.os.reveal.ok': '파일 위치 열기',
  'kind.os.reveal.fail': '파일 위치 열기 실패',
  'kind.os.open.ok': '파일 열기',
  'kind.os.open.fail': '파일 열기 실패',
  'kind.diagnostics.export': '진단 번들 내보내기',
};

const en = {
  'app.name': 'KELVO',
  'app.tagline': 'File version history',
  'common.loading': 'Loading…',
  'common.saving': 'Saving…',
  'common.saved': 'Saved',
  'common.save': 'Save',
  'common.cancel': 'Cancel',
  'common.retry': 'Try again',
  'common.errorCode': 'Error code',
  'common.none': '—',

  'conn.title': 'Not connected to the KELVO app',
  'conn.body': 'This page works only inside the KELVO app. Restart the app or try again in a moment.',
  'conn.badge': 'Not connected',
  'conn.connected': 'Connected',
  'boot.failed': 'Couldn’t load the start-up state',

  'firstRun.step': 'Step {step} of {total}',
  'firstRun.lang.title': '언어를 선택하세요',
  'firstRun.lang.subtitle': 'Choose your language',
  'firstRun.lang.hint': 'You can change it any time in Settings.',
  'firstRun.lang.ko': '한국어',
  'firstRun.lang.koSub': 'Korean',
  'firstRun.lang.en': 'English',
  'firstRun.lang.enSub': '영어',
  'firstRun.lang.error': 'Couldn’t save the language',
  'firstRun.welcome.title': 'Welcome to KELVO',
  'firstRun.welcome.lead': 'KELVO gathers the version history of the folders you protect on this computer. In this release you can add and manage the folders to protect; recording a version each time you save is not switched on yet.',
  'firstRun.welcome.lead.capture': 'KELVO keeps a version of your work every time you save, so you can always go back to an earlier state.',
  'firstRun.welcome.point1': 'Your history stays on this computer.',
  'firstRun.welcome.point2': 'Add a folder to protect: KELVO keeps it on its list and shows you its files.',
  'firstRun.welcome.point2.capture': 'Add a folder to protect and recording starts right away.',
  'firstRun.welcome.point3': 'Retention and storage can be changed later in Settings.',
  'firstRun.welcome.launch': 'Start KELVO when I log in',
  'firstRun.welcome.launchHint': 'KELVO starts in the background when you log in.',
  'firstRun.welcome.launchHint.capture': 'KELVO quietly protects your files in the background.',
  'firstRun.welcome.back': 'Back',
  'firstRun.welcome.start': 'Get started',
  'firstRun.welcome.error': 'Couldn’t finish the set-up',

  'nav.label': 'Main menu',
  'nav.history': 'History',
  'nav.protection': 'Protection',
  'nav.activity': 'Activity',
  'nav.settings': 'Settings',

  'history.title': 'History',
  'history.subtitle': 'Browse the saved versions of each file and go back to an earlier state.',
  'history.empty.title': 'No versions recorded yet',
  'history.empty.body': 'Add the folders you want protected. This release does not record saves as versions yet; once it does, their versions will appear here.',
  'history.empty.body.capture': 'Save a file in a protected folder and its versions will appear here.',
  'history.empty.action': 'Protect a folder',
  'history.protected.title': 'Protected folders',
  'history.protected.body': 'These folders are protected. This release does not record saves as versions yet; once it does, versions will appear here as files in them are saved.',
  'history.protected.body.capture': 'Versions will appear here as files in these folders are saved.',
  'history.protected.manage': 'Manage protected folders',
  'history.loadError': 'Couldn’t load the protected folders',

  'protection.title': 'Protection',
  'protection.subtitle': 'The folders and drives KELVO watches.',
  'protection.empty.title': 'No protected folders yet',
  'protection.empty.body': 'Add a local folder to protect. KELVO keeps it on its list and shows you its files; recording saves as versions is not switched on yet.',
  'protection.empty.body.capture': 'Add a local folder or a WebDAV drive, and every save is recorded automatically.',
  'protection.refresh': 'Refresh',
  'protection.addLocal': 'Add local folder',
  'protection.add.dialogTitle': 'Choose a folder to protect',
  'protection.added': 'Added “{name}”',
  'protection.addError': 'Couldn’t add the folder',
  'protection.already': '“{name}” is already protected',
  'protection.addedNotMounted': 'Added “{name}”, but couldn’t mount it',
  'protection.loadError': 'Couldn’t load the drive list',
  'protection.count': '{n} drives',
  'protection.count.one': '1 drive',
  'protection.type.local': 'Local folder',
  'protection.type.webdav': 'WebDAV',
  'protection.status.online': 'Online',
  'protection.status.offline': 'Offline',
  'protection.status.syncing': 'Syncing',
  'protection.status.error': 'Error',
  'protection.status.unmounted': 'Not mounted',
  'protection.mount': 'Mount',
  'protection.unmount': 'Unmount',
  'protection.mounted': 'Mounted “{name}”',
  'protection.unmounted': 'Unmounted “{name}”',
  'protection.mountError': 'Couldn’t mount',
  'protection.unmountError': 'Couldn’t unmount',
  'protection.problem.missing': 'The folder is not there: it may have been moved or renamed, or be on a disk that is not connected.',
  'protection.problem.unreadable': 'KELVO may not read this folder: check its permissions.',
  'protection.problem.notFolder': 'This path is not a folder.',
  'protection.problem.other': 'The folder can’t be read right now.',
  'protection.updatedAt': 'Changed {time}',
  'protection.browse': 'Browse',
  'protection.rename': 'Rename',
  'protection.rename.label': 'New name',
  'protection.rename.empty': 'Please enter a name.',
  'protection.renamed': 'Renamed',
  'protection.renameError': 'Couldn’t rename the drive',
  'protection.remove': 'Remove',
  'protection.remove.confirm': 'Stop protecting “{name}”? The folder’s files and saved versions are not deleted.',
  'protection.remove.yes': 'Remove',
  'protection.removed': 'Removed “{name}” from the list',
  'protection.removeError': 'Couldn’t remove the drive',
  'protection.dir.back': '← All drives',
  'protection.dir.up': 'Up one folder',
  'protection.dir.location': 'Current location',
  'protection.dir.folder': 'Folder',
  'protection.dir.file': 'File',
  'protection.dir.count': '{n} items',
  'protection.dir.count.one': '1 item',
  'protection.dir.empty': 'This folder is empty',
  'protection.dir.error': 'Couldn’t read the folder',
  'protection.dir.size': 'Size',
  'protection.dir.modified': 'Modified {time}',

  'activity.title': 'Activity',
  'activity.subtitle': 'What KELVO did recently, up to the latest 100 entries.',
  'activity.refresh': 'Refresh',
  'activity.clear': 'Clear log',
  'activity.clearConfirm': 'Clear the whole activity log? This can’t be undone.',
  'activity.clearYes': 'Clear all',
  'activity.col.time': 'Time',
  'activity.col.what': 'What happened',
  'activity.count': '{n} entries',
  'activity.count.one': '1 entry',
  'activity.empty.title': 'No activity yet',
  'activity.empty.body': 'Adding drives and saving versions will show up here.',
  'activity.loadError': 'Couldn’t load the activity log',
  'activity.clearError': 'Couldn’t clear the activity log',
  'activity.cleared': 'Activity log cleared',
  'activity.aDrive': 'A drive without a name',
  'activity.say.drive.add': '{name} was added to the protected folders',
  'activity.say.drive.rename': '{from} was renamed to {to}',
  'activity.say.drive.update': 'The settings of {name} were changed',
  'activity.say.drive.remove': '{name} was removed from the protected folders',
  'activity.say.drive.mount': '{name} was mounted',
  'activity.say.drive.unmount': '{name} was unmounted',
  'activity.say.drive.status.online': '{name} is online',
  'activity.say.drive.status.offline': '{name} went offline',
  'activity.say.drive.status.syncing': '{name} is syncing',
  'activity.say.drive.status.error': '{name} needs attention{why}',
  'activity.say.drive.test.ok': 'The connection test of {name} passed',
  'activity.say.drive.test.fail': 'The connection test of {name} failed{why}',
  'activity.say.withName': '{label}: {name}',
  'activity.say.unknown': 'KELVO recorded an event',
  'activity.why': ': {text}',
  'activity.reason.path_not_found': 'the folder or address was not found',
  'activity.reason.permission_denied': 'access was denied',
  'activity.reason.auth_failed': 'the sign-in details were not accepted',
  'activity.reason.missing_password': 'no password is stored',
  'activity.reason.timeout': 'it did not answer in time',
  'activity.reason.connection_failed': 'it could not be reached',

  'settings.title': 'Settings',
  'settings.subtitle': 'Every change is saved as you make it; number and text fields when you leave them or press Enter.',
  'settings.loadError': 'Couldn’t load settings',
  'settings.general': 'General',
  'settings.language': 'Language',
  'settings.languageHint': 'Used for the window, menus and tray.',
  'settings.launchAtLogin': 'Start KELVO at login',
  'settings.launchAtLoginHint': 'KELVO starts in the background when you log in.',
  'settings.launchAtLoginHint.capture': 'Protection starts in the background as soon as you log in.',
  'settings.retention': 'Version keeping',
  'settings.maxVersions': 'Maximum versions per file',
  'settings.maxVersionsHint': '10 to 100000; 0 keeps every version.',
  'settings.retentionHours': 'Local retention',
  'settings.retentionHoursHint': '1 to 720 hours (30 days)',
  'settings.unit.versions': 'versions',
  'settings.unit.hours': 'hours',
  'settings.unit.mib': 'MiB',
  'settings.unit.ms': 'ms',
  'settings.unit.percent': '%',
  'settings.unit.everyN': 'versions',
  'settings.delta': 'Delta storage',
  'settings.deltaLead': 'Large files are stored as their changed chunks to save space.',
  'settings.delta.local': 'Store local versions as deltas',
  'settings.delta.remote': 'Store WebDAV uploads as deltas',
  'settings.delta.minSize': 'Smallest file stored as a delta',
  'settings.delta.minSizeHint': '1 to 1024 MiB',
  'settings.delta.extensions': 'File extensions',
  'settings.delta.extensionsHint': 'Separate with commas. Leave empty for every extension.',
  'settings.delta.fullEvery': 'Full snapshot every',
  'settings.delta.fullEveryHint': 'A whole copy is kept at least every 1 to 64 versions.',
  'settings.delta.mode': 'Chunking mode',
  'settings.delta.mode.auto': 'Automatic',
  'settings.delta.mode.fastcdc_v1': 'Content-defined (FastCDC)',
  'settings.delta.mode.fixed_4m': 'Fixed size (4 MiB)',
  'settings.adaptive': 'Adaptive snapshots',
  'settings.adaptiveLead': 'Saves that come too often or barely differ do not become versions, and older versions are thinned out in steps. A number left at 0 uses the built-in value shown beside it.',
  'settings.adaptive.enabled': 'Use adaptive snapshots',
  'settings.adaptive.preset': 'Preset',
  'settings.adaptive.preset.balanced': 'Balanced',
  'settings.adaptive.preset.conservative': 'Conservative (keep more)',
  'settings.adaptive.preset.aggressive_skip': 'Skip aggressively',
  'settings.adaptive.minIntervalMsLocal': 'Local folders: shortest time between versions',
  'settings.adaptive.minIntervalMsLocalHint': 'A save sooner than this after the last version does not become a version. At most 1 hour.',
  'settings.adaptive.minIntervalMsWebdav': 'WebDAV drives: shortest time between versions',
  'settings.adaptive.minIntervalMsWebdavHint': 'The same rule for files on WebDAV drives. At most 1 hour.',
  'settings.adaptive.minSizeChangePercent': 'Smallest size change that makes a version',
  'settings.adaptive.minSizeChangePercentHint': 'A save that changes the size by less than this is skipped; 100% turns the rule off.',
  'settings.adaptive.duplicateFingerprintWindowMs': 'Skip unchanged saves within',
  'settings.adaptive.duplicateFingerprintWindowMsHint': 'Saving the same content again within this time makes no new version. At most 5 minutes.',
  'settings.adaptive.tieredGcEnabled': 'Thin out older versions in steps',
  'settings.adaptive.tier1WindowMs': 'Recent versions are those younger than',
  'settings.adaptive.tier1WindowMsHint': 'Versions this recent are kept up to the number below. At most 1 day.',
  'settings.adaptive.tier1MaxVersions': 'Recent versions kept',
  'settings.adaptive.tier1MaxVersionsHint': 'How many unpinned recent versions are kept. At most 500.',
  'settings.adaptive.tier2WindowMs': 'Then, versions younger than',
  'settings.adaptive.tier2WindowMsHint': 'Older versions up to this age are thinned to the number below. At most 7 days.',
  'settings.adaptive.tier2MaxVersions': 'Versions kept in that time',
  'settings.adaptive.tier2MaxVersionsHint': 'How many unpinned versions of that age are kept. At most 500.',
  'settings.ai': 'AI version summaries',
  'settings.ai.enabled': 'Allow AI version summaries',
  'settings.ai.hint': 'A short summary of what changed in a new version.',
  'settings.ai.usage': '{used} of {limit} used this month',
  'settings.status.saved': 'Saved',
  'settings.status.adjusted': 'Saved. Some values were adjusted to the allowed range.',
  'settings.status.error': 'Couldn’t save',
  'settings.status.invalidNumber': 'Enter a whole number, 0 or more. Nothing was saved.',
  'settings.status.invalidDecimal': 'Enter a number, such as 8 or 2.5. Nothing was saved.',
  'settings.status.tooLarge': 'That number is too large. Nothing was saved.',
  'settings.builtIn': '0 = built-in value ({value})',
  'settings.builtInNow': 'Using the built-in value, {value}',

  'duration.zero': 'uses the built-in value',
  'duration.ms': '{n} ms',
  'duration.s': '{n} s',
  'duration.min': '{n} min',
  'duration.h': '{n} h',
  'duration.d': '{n} days',
  'duration.d.one': '1 day',

  'kind.drive.add': 'Drive added',
  'kind.drive.update': 'Drive updated',
  'kind.drive.remove': 'Drive removed',
  'kind.drive.mount': 'Drive mounted',
  'kind.drive.unmount': 'Drive unmounted',
  'kind.drive.status': 'Drive status',
  'kind.drive.test.ok': 'Connection test passed',
  'kind.drive.test.fail': 'Connection test failed',
  'kind.history.auto_saved': 'Version saved automatically',
  'kind.history.save_conflict': 'Save conflict',
  'kind.history.checkpoint': 'Checkpoint',
  'kind.history.restore': 'Version restored',
  'kind.history.version_delete': 'Version deleted',
  'kind.history.file_history_delete': 'File history deleted',
  'kind.history.version_meta': 'Version note or tag changed',
  'kind.history.version_inject': 'Version added',
  'kind.history.branch_create': 'Branch created',
  'kind.history.branch_delete': 'Branch deleted',
  'kind.history.branch_merge': 'Branch merged',
  'kind.history.branch_switch': 'Branch switched',
  'kind.history.branch_meta_update': 'Branch details changed',
  'kind.history.file_history_link': 'File history linked',
  'kind.history.semantic_merge_commit': 'Layer merge recorded',
  'kind.history.semantic_save_ops_commit': 'Layer save recorded',
  'kind.history.semantic_merge_prepare': 'Layer merge prepared',
  'kind.history.semantic_merge_apply_reported': 'Layer merge applied',
  'kind.history.region_merge': 'Region merged',
  'kind.os.open_history_version.ok': 'Version opened',
  'kind.delta.chunking_mode.auto_selected': 'Chunking mode chosen',
  'kind.delta.local.write_failed': 'Delta write failed',
  'kind.delta.local.gc_skipped_unreadable_manifest': 'Clean-up skipped (unreadable list)',
  'kind.delta.drive.commit': 'Drive delta stored',
  'kind.delta.drive.verify_failed': 'Drive delta check failed',
  'kind.cloud_history.sync': 'Synced to the cloud',
  'kind.cloud_history.sync_failed': 'Cloud sync failed',
  'kind.os.reveal.ok': 'Shown in the file manager',
  'kind.os.reveal.fail': 'Couldn’t show in the file manager',
  'kind.os.open.ok': 'File opened',
  'kind.os.open.fail': 'Couldn’t open the file',
  'kind.diagnostics.export': 'Diagnostics exported',
};

const DICTIONARIES = { ko, en };

// The core's own rule: "en" when the trimmed, lower-cased text starts with "en".
export function normalizeLocale(text) {
  return typeof text === 'string' && text.trim().toLowerCase().startsWith('en') ? 'en' : 'ko';
}

function readStoredLocale() {
  try {
    const stored = window.localStorage.getItem(STORAGE_KEY);
    return stored ? normalizeLocale(stored) : 'ko';
  } catch (_) {
    return 'ko';
  }
}

let current = readStoredLocale();
const listeners = new Set();

export function getLocale() {
  return current;
}

// Switches the language; listeners (the shell) re-render. Returns true on a change.
export function setLocale(locale) {
  const next = normalizeLocale(locale);
  try { window.localStorage.setItem(STORAGE_KEY, next); } catch (_) { /* storage unavailable */ }
  document.documentElement.lang = next;
  if (next === current) return false;
  current = next;
  for (const fn of listeners) fn(next);
  return true;
}

export function onLocaleChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// t('activity.count', {n: 3}); falls back to Korean, then to the key itself.
export function t(key, params) {
  const text = DICTIONARIES[current][key] ?? ko[key] ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
}

export function has(key) {
  return key in DICTIONARIES[current] || key in ko;
}

// t() for a text that depends on what the program already does: the ".capture"
// variant once saves are recorded (CAPTURE_RECORDS_SAVES), the plain text before.
export function stageText(key, params) {
  const staged = `${key}.capture`;
  return t(CAPTURE_RECORDS_SAVES && has(staged) ? staged : key, params);
}

export function intlLocale() {
  return current === 'en' ? 'en-US' : 'ko-KR';
}

// Local date and time, to the second.
export function formatDateTime(ms) {
  const date = new Date(Number(ms));
  if (Number.isNaN(date.getTime())) return String(ms);
  return new Intl.DateTimeFormat(intlLocale(), {
    year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(date);
}

// Date and time to the minute, for file lists.
export function formatShortDateTime(ms) {
  const date = new Date(Number(ms));
  if (Number.isNaN(date.getTime())) return String(ms);
  return new Intl.DateTimeFormat(intlLocale(), {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).format(date);
}

// A byte count for people: "512 B", "1.5 KB", "12 MB" (units of 1024).
export function formatBytes(bytes) {
  let n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) { n /= 1024; unit += 1; }
  const digits = unit === 0 || n >= 100 ? 0 : 1;
  const text = new Intl.NumberFormat(intlLocale(), { maximumFractionDigits: digits }).format(n);
  return `${text} ${units[unit]}`;
}

export function formatNumber(n) {
  return new Intl.NumberFormat(intlLocale()).format(n);
}

// A millisecond count as the largest whole unit that fits ("15분", "1 day").
export function formatDuration(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return t('duration.zero');
  const units = [['d', 86400000], ['h', 3600000], ['min', 60000], ['s', 1000]];
  for (const [unit, size] of units) {
    if (n >= size) {
      const value = Math.round((n / size) * 10) / 10;
      if (value === 1 && has(`duration.${unit}.one`)) return t(`duration.${unit}.one`);
      return t(`duration.${unit}`, { n: formatNumber(value) });
    }
  }
  return t('duration.ms', { n: formatNumber(n) });
}

document.documentElement.lang = current;
